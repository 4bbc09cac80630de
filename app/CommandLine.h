#pragma once
// What the program was asked on its command line: a folder or a picture to
// open, or an answer for the terminal, told before any window opens.

#include <string>
#include <vector>

struct CommandLine {
    enum class Action {
        Run,     ///< open the viewer, on folder when one is given
        Answer,  ///< print text on standard output and end with status 0, no window
        Refuse,  ///< print text on standard error and end with status 2, no window
    };
    Action action = Action::Run;
    std::string folder;  ///< a full, clean path; empty: the folder stored from the last run
    std::string picture; ///< a full path in folder, to show first; empty: none
    std::string text;
};

/// args without the program's name; a relative path is taken from workingFolder.
CommandLine ReadCommandLine(const std::vector<std::string>& args, const std::string& workingFolder);
