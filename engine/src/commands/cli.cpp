// Command-line parsing: strict positions, as the host builds them.
#include <csignal>
#include <iostream>
#include <iterator>
#include <string_view>

#include "commands/commands.hpp"
#include "commands/json_commands.hpp"
#include "common/data_folder.hpp"
#include "common/json_parse.hpp"
#include "run/output.hpp"
#include "run/run_log.hpp"

namespace vanta {
namespace {

// Printed to standard error after each command-line error, so standard output carries only the
// JSON reply.
const char* kUsage =
    "usage: vantaEngine explore <file>\n"
    "       vantaEngine extract <file> <folderId> [--no-reply-items]\n"
    "       vantaEngine extract-attachment <file> <messageId> <attachmentIndex>\n"
    "       vantaEngine convert <file> <format> <outputDirectory> <messageId> --pause-file <marker> [--<option> <value>]...\n"
    "       vantaEngine merge <outputFile> <input>...\n"
    "       vantaEngine --json <request> | --json -\n"
    "       vantaEngine --service\n";

// Replies with the error, prints the usage and returns 2, the exit code the commands' header gives
// for a bad command line.
int usage_error(const std::string& text) {
    write_reply(error_reply(text));
    std::cerr << kUsage;
    return 2;
}

}  // namespace

// The request text is the argument itself, or all of standard input for "-". Text that is not
// valid JSON exits 2, like a bad command line. Otherwise the reply and exit code come from
// run_json_request.
int run_json(const std::string& argument) {
    std::string text = argument;
    if (argument == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    auto request = tessaline::parse_json(text);
    if (!request) {
        // Only the too-deep error is named in the reply; every other parse error gets one general
        // text.
        bool deep = request.error() == tessaline::kJsonTooDeep;
        write_reply(error_reply(deep ? std::string("The --json request is refused: ") + tessaline::kJsonTooDeep
                                     : std::string("The --json request is not valid JSON")));
        return 2;
    }
    CommandOutcome outcome = run_json_request(*request);
    write_reply(outcome.reply);
    return outcome.exit_code;
}

namespace {

int dispatch(const std::vector<std::string>& args);

}  // namespace

int run_cli(int argc, char** argv) {
    // A host that goes away must not kill us halfway through writing a file.
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write then fails with EFBIG ("File too large"), which the run
    // reports, instead of the signal ending the process with no reply.
    std::signal(SIGXFSZ, SIG_IGN);
    // argv[0], the program's path, is dropped, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    // The last resort: whatever a command did not foresee still ends in a reply, and on the way
    // out every writer takes back its unfinished temporary files.
    std::string what;
    // An exception thrown out of any command is caught here, logged, turned into an error reply
    // and ended with exit code 1.
    try {
        return dispatch(args);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
        what = "an unknown error";
    }
    run_log().line("stopped on an internal error: " + what);
    write_reply(error_reply("The engine stopped on an internal error: " + what));
    return 1;
}

namespace {

int dispatch(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("No command given");
    const std::string& command = args[0];

    // --service is handled before the run log is opened, because run_service opens its own log
    // under the name "--service".
    if (command == "--service") {
        if (args.size() != 1) return usage_error("--service takes no arguments");
        return run_service();
    }

    // Every other command opens a log named after it; an unknown command opens one too before its
    // usage error.
    run_log().open(tessaline::platform::logs_dir(), command == "--json" ? "--json" : command);
    init_libraries();

    if (command == "--json") {
        if (args.size() != 2) return usage_error("--json takes one request");
        return run_json(args[1]);
    }
    if (command == "explore") {
        if (args.size() != 2) return usage_error("explore takes one file");
        return run_explore(args[1]);
    }
    if (command == "extract") {
        // The flag is accepted only as the fourth argument, so "extract f id" and "extract f id
        // --no-reply-items" pass and any other count is refused.
        const bool left_out = args.size() == 4 && args[3] == "--no-reply-items";
        if (args.size() != 3 && !left_out) return usage_error("extract takes a file, a folder id and optionally --no-reply-items");
        return run_extract(args[1], args[2], left_out ? ReplyItems::LeftOut : ReplyItems::Listed);
    }
    if (command == "extract-attachment") {
        if (args.size() != 4) return usage_error("extract-attachment takes a file, a message id and an attachment index");
        return run_extract_attachment(args[1], args[2], args[3]);
    }
    if (command == "convert") {
        // Positions are fixed: args[5] must be --pause-file and args[6] its marker. That makes at
        // least seven arguments, for example "convert f PST out all --pause-file m".
        if (args.size() < 7 || args[5] != "--pause-file") {
            return usage_error("convert takes a file, a format, an output folder, a message id and --pause-file <marker>");
        }
        ConvertRequest request{args[1], args[2], args[3], args[4], args[6], {}};
        // Options after position 6 come in flag and value pairs. With 10 args, i = 7 takes args 7
        // and 8; then i = 9 has no value at 10 and is refused.
        for (std::size_t i = 7; i < args.size(); i += 2) {
            if (args[i].rfind("--", 0) != 0) return usage_error("Expected an option flag at " + args[i]);
            if (i + 1 >= args.size()) return usage_error("Option " + args[i] + " has no value");
            request.flags.emplace_back(args[i], args[i + 1]);
        }
        return run_convert(request);
    }
    if (command == "merge") {
        // Only the output is required here; a merge with no inputs reaches run_merge, which
        // reports the empty list itself.
        if (args.size() < 2) return usage_error("merge takes an output file and its inputs");
        return run_merge(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    return usage_error("Unknown command: " + command);
}

}  // namespace
}  // namespace vanta
