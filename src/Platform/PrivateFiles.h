#pragma once
// What the program keeps for the user (the settings, the records, the logs, the one-instance
// socket) is the user's alone: its folders get the mode 0700 and its files 0600, whatever the
// umask, and files and folders an earlier version left wider are narrowed when they are opened.
//
// Only group's and others' bits are taken away; the owner's stay as they are. A folder or file
// of another user, and a shared folder (one with the sticky bit, such as /tmp), are never
// changed: they are not the program's to narrow.
//
// Threads: plain functions over the file system; any thread. Paths are bytes as the system
// names them (QFile::encodeName for a QString).
#include <string>

namespace kelvra::private_files {

// Makes `folder` when missing (its missing parents with the usual modes, the folder itself with
// 0700) and narrows it to the owner when it is wider. True when `folder` then is a folder of the
// user's that no one else may enter.
bool makeFolder(const std::string& folder);

// Makes the empty file `path` with the mode 0600 when it is missing, so that what is later
// written to it (or through a file renamed over it that takes its mode) never has a wider mode;
// an existing file is narrowed as by narrowFile. True when the file then is the user's alone.
bool makeFile(const std::string& path);

// Narrows the existing file `path` (a link is followed) to its owner when it is wider. False
// when it is missing, not a regular file, another user's, or cannot be changed.
bool narrowFile(const std::string& path);

// True when `folder` is a folder of this user in which no other user can make, replace or remove
// a file (owned by the effective user, writable neither by the group nor by others). A socket
// whose path only this user can give is only ever answered by this user's processes.
bool nobodyElseCanWriteIn(const std::string& folder);

}  // namespace kelvra::private_files
