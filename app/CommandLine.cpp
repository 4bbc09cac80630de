/*
 * Turns the arguments into one CommandLine. The first option that asks for an answer or is unknown
 * ends the reading at once; other arguments are gathered as paths. No path leaves the result at
 * its defaults and two or more are refused. A single one is made absolute, cleaned and looked up
 * on disk, which decides whether it is the folder or a picture in it.
 */
#include "app/CommandLine.h"

#include "files/FolderListing.h"

#include <sys/stat.h>

static const char* const kUsage =
    "Usage: sorvane [FOLDER | PICTURE]\n"
    "Step through a folder of pictures and sort each into one of five folders.\n"
    "\n"
    "  FOLDER     open on this folder; it becomes \"File Path to images\"\n"
    "  PICTURE    open on the picture's folder and show this picture first\n"
    "  --help     show this help and end\n"
    "  --version  show the version and end\n"
    "\n"
    "Keys in the viewer: F1.\n";

static CommandLine Said(CommandLine::Action action, std::string text)
{
    CommandLine line;
    line.action = action;
    line.text = std::move(text);
    return line;
}

CommandLine ReadCommandLine(const std::vector<std::string>& args, const std::string& workingFolder)
{
    std::vector<std::string> paths;
    bool optionsEnd = false;
    for (const std::string& arg : args) {
        if (!optionsEnd && (arg == "--help" || arg == "-h"))
            return Said(CommandLine::Action::Answer, kUsage);
        if (!optionsEnd && arg == "--version")
            return Said(CommandLine::Action::Answer, "Sorvane 2.1\n");
        if (!optionsEnd && arg == "--") {
            optionsEnd = true;
            continue;
        }
        // A lone "-" is no option but a path, and after "--" so is everything that starts with a
        // dash.
        if (!optionsEnd && arg.size() > 1 && arg[0] == '-')
            return Said(CommandLine::Action::Refuse, "sorvane: unknown option " + arg + "\nTry sorvane --help\n");
        paths.push_back(arg);
    }
    if (paths.empty())
        return {};
    if (paths.size() > 1)
        return Said(CommandLine::Action::Refuse, "sorvane: one folder or picture at a time\nTry sorvane --help\n");
    const std::string& given = paths.front();
    // An empty argument is taken as the working folder with a slash after it.
    const std::optional<std::string> path
        = files::CleanPathText(!given.empty() && given[0] == '/' ? given : workingFolder + "/" + given);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0)
        return Said(CommandLine::Action::Refuse, "sorvane: cannot open " + given + ": no such folder or file\n");
    CommandLine line;
    if (S_ISDIR(st.st_mode)) {
        line.folder = *path;
    } else {
        const size_t slash = path->rfind('/');
        // For "/a.png" the slash is at 0 and substr would leave folder empty, which means the
        // stored one.
        line.folder = slash == 0 ? "/" : path->substr(0, slash);
        line.picture = *path;
    }
    return line;
}
