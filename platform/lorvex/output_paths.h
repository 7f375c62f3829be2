// The checks of the files the host writes (--trace, --screenshot) before it writes
// them: none may be the session file or the plug-in, the trace and the screenshot not
// one file, and a screenshot needs a directory it can be written in.
#ifndef TESK_PLATFORM_LORVEX_OUTPUT_PATHS_H
#define TESK_PLATFORM_LORVEX_OUTPUT_PATHS_H

#include <string>

#include "platform/lorvex/options.h"

namespace lorvex {

// Empty when a screenshot can be written at `path`: a regular file or none, in an
// existing directory that we may write in (the picture goes to a temporary file
// there first).
std::string screenshot_path_problem(const std::string &path);

// What would destroy a file the host does not own is refused before anything runs:
// a session path that is no regular file, a trace or screenshot naming the session
// file or the plug-in, a screenshot naming the trace file or that cannot be written.
// Two paths are one file when they have the same device and inode, or, when they do
// not both exist, the same absolute path with the directory's links resolved.
// False with the reason in *error.
bool check_output_paths(const Options &o, std::string *error);

}  // namespace lorvex

#endif
