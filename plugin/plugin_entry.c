/* The shared plug-in is the core library linked whole; this file only gives the
   shared library target a source of its own. */
typedef int tesk_plugin_entry_unused;
