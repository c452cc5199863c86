// tests/support/resource_census.h
//
// What a test needs to prove that a failure left nothing behind: the spool
// files in a folder, the process's open descriptors (handles on Windows), a scratch folder of the
// test's own and a way to point the library's temporary folder at it.
#pragma once

#include <string>
#include <vector>

namespace pcs::testing {

// Names (not paths) of the entries in folder that look like spool files:
// "tmp<digits>" or "tmp<digits>_<digits>", sorted. Empty when the folder
// cannot be read.
std::vector<std::string> SpoolFilesIn(const std::string& folder);

// The process's open descriptors: on Linux the entries in /proc/self/fd, not
// counting the one the count itself opens; on Windows the process's open
// file handles (files and sockets). -1 when that cannot be read.
int OpenDescriptorCount();

// Names of the spool files in folder that the process has open, whether
// their names are still there or already gone (on Windows a name marked to
// go stays until its last handle closes), sorted.
std::vector<std::string> OpenSpoolFiles(const std::string& folder);

// The name (not the path) of the file mapped at address in this process;
// empty when no file is mapped there.
std::string MappedFileName(const void* address);

// The disk held by the spool files in folder that the process has open, in
// bytes, whether they still have a name there or not (on Windows, only those
// that still show there); -1 when that cannot be read.
long long SpoolDiskHeld(const std::string& folder);

// The process's resident memory in bytes, counted in 4 KiB pages; -1 when
// it cannot be read.
long ResidentBytes();

// A fresh, empty folder under the system temporary folder, removed with
// everything in it when the object goes.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder's path, ending in '/'. Empty when it could not be made.
  const std::string& Path() const;

 private:
  std::string path_;
};

// Points LibrarySystemInfo()'s temporary folder at folder (which should end
// in '/') for this object's lifetime; the old folder comes back at its end.
class TempFolderOverride {
 public:
  explicit TempFolderOverride(const std::string& folder);
  ~TempFolderOverride();
  TempFolderOverride(const TempFolderOverride&) = delete;
  TempFolderOverride& operator=(const TempFolderOverride&) = delete;

 private:
  std::string previous_;
};

}  // namespace pcs::testing
