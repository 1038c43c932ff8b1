#pragma once
// The text console of a command-line program: its arguments, its encoding and whether a person
// watches it.
#include <string>
#include <vector>

namespace tavilo {

// The program's arguments in UTF-8, the program's name first. POSIX: argv as it is. Windows:
// the command line in UTF-16, converted, since argv holds the ANSI code page, which cannot
// spell most file names.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Makes the console show UTF-8 text and obey the cursor controls written to standard error
// (Windows: code page 65001 and virtual-terminal processing). Nothing elsewhere.
void prepare_console();

// Whether standard error is a terminal (a console window on Windows) that takes cursor
// controls, rather than a file or a pipe.
bool stderr_is_terminal();

}  // namespace tavilo
