// The recording's file at its name, for the AAC file writer (audio_file_types.h): only a new file
// of the writer's own is ever written, never what a name led to before, and it is locked while it is
// written, so that a second writer cannot replace a recording in progress; at the finish, the name
// must still lead to it. Internal to the platform layer.
//
// Thread contract: none of its own; no shared state. The writer calls these on the thread that
// creates the file and, under its own lock, on the one that finishes it.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/error.h"
#include "platform/writer/posix_file.h"

namespace platform::av {

// Creates a new file at `path`, read and write, and locks it. An earlier regular file at the name
// (a finished recording) gives way: its name is removed, and other links to it keep its data.
// Anything else there is refused, and so is a file that another writer still records (it holds
// the file's lock). None on success, with the file in *fd; otherwise why, *fd untouched.
std::optional<Error> createNewFile(const std::filesystem::path& path, FileDescriptor* fd);

// A finish's success promises the recording at its path: none when `path` still leads to the file
// open at `fd`; otherwise why not (removed, or another file put at its name).
std::optional<Error> checkStillAtItsName(int fd, const std::filesystem::path& path);

}  // namespace platform::av
