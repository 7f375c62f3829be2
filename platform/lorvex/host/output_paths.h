// The checks of the files the host writes (the session, --trace, --screenshot,
// --record, and what a dialog saves) before it writes them: none may be a file the run
// reads or another of its outputs, and a screenshot needs a directory it can be
// written in.
#ifndef TESK_PLATFORM_LORVEX_HOST_OUTPUT_PATHS_H
#define TESK_PLATFORM_LORVEX_HOST_OUTPUT_PATHS_H

#include <string>

#include "platform/lorvex/host/options.h"

namespace lorvex {

// Empty when a screenshot can be written at `path`: a regular file or none, in an
// existing directory that we may write in (the picture goes to a temporary file
// there first).
std::string screenshot_path_problem(const std::string &path);

// What would destroy a file is refused before anything runs: a session path that is
// no regular file; any file the host writes (the session, --trace, --screenshot,
// --record) naming a file it reads (the plug-in, the EDS, the replay log) or another
// of the files it writes; a screenshot that cannot be written. Two paths are one file
// when they have the same device and inode, or, when they do not both exist, the same
// absolute path with the directory's links resolved. False with the one-line reason in
// *error, and nothing touched.
bool check_output_paths(const Options &o, std::string *error);

// Empty when a file may be saved at `path` during a run with these options and this
// recording (empty: none): else the one-line reason, the path being one of the run's
// files.
std::string path_in_use_problem(const std::string &path, const Options &o, const std::string &recording);

// The same against the running host's files (none when no host runs): what a save
// dialog asks before it writes.
std::string save_path_problem(const std::string &path);

}  // namespace lorvex

#endif
