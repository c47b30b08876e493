// init-demo: a complete setup for the service, the token emulator and the tool
// in one folder.
#pragma once

#include <cstdio>
#include <string>

inline constexpr const char* kDemoSerial = "DEMO0001";

struct demo_options
{
    std::string dir;
    std::string module; // the token emulator; empty: beside this program's ../lib
    bool force = false;
};

// Returns 0 after writing every file and telling `out` what was made, or -1
// with `error` set (nothing is replaced when a setup exists and force is off).
int init_demo(const demo_options& options, std::FILE* out, std::string& error);
