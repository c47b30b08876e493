// The diagnostic trace: one time-stamped line to syslog and to a hidden,
// append-only file. It never carries message contents or keys.
#pragma once

#include <string>

void debug_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void append_trace_file(const char* text);

// Where append_trace_file writes; empty restores the default place.
void set_trace_file(const std::string& path);
std::string trace_file_path();

// The file name of the running program without folder and extension; the
// trace's syslog ident. Empty when it cannot be read.
std::string executable_base_name();
