// tests/support/file_contents.h
//
// Whole-file reads and writes for tests that check what a file holds without
// going through the code under test.
#pragma once

#include <string>

namespace pcs::testing {

// Makes or replaces the file with exactly these bytes; false on failure.
bool WriteWholeFile(const std::string& path, const std::string& bytes);

// The file's bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace pcs::testing
