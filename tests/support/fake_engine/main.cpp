// A scripted stand-in for the engine. It follows the scenario file "vantaEngine.scenario" beside
// itself (or the file named by TESSALINE_FAKE_SCENARIO), one step per line:
//   read_stdin            read standard input to its end
//   record                append {"argv": [...], "stdin": "..."} as one line to vantaEngine.calls
//   out <text>            write to standard output (escapes: \n \r \t \\ \xHH)
//   err <text>            write to standard error
//   sleep <ms>
//   wait_paused           wait (up to 20 s) until the pause marker exists
//   while_paused          wait while the pause marker exists
//   flood <n>             write n lines "PROGRESS:<i>:<n>:Item <i>" to standard error
//   flood_out <mib>       write mib MiB of "x" to standard output
//   hold_err <ms>         leave a child behind that holds standard error (only) open for ms
//   exit <code>           end with that code (the default is 0)
//   signal <number>       end by that signal
//   when <arg> <step>     the step only in a run that has an argument equal to <arg>
//   trap_term             from now on SIGTERM only sets a flag (as an engine that stops a send
//                         after the message in flight)
//   wait_term <ms>        wait (up to ms) until SIGTERM has come
//   ignore_term           SIGTERM is ignored from now on
// The pause marker is the argument after --pause-file, or "pause_file" of a JSON request read
// from standard input.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char c = text[++i];
        switch (c) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '\\': out.push_back('\\'); break;
            case 'x': {
                out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
                break;
            }
            default: out.push_back('\\'); out.push_back(c);
        }
    }
    return out;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

volatile sig_atomic_t g_terminated = 0;

void note_term(int) { g_terminated = 1; }

bool exists(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::path self = fs::absolute(argv[0]);
    fs::path dir = self.parent_path();
    const char* named = std::getenv("TESSALINE_FAKE_SCENARIO");
    fs::path scenario = named != nullptr ? fs::path(named) : dir / "vantaEngine.scenario";
    std::vector<std::string> args(argv + 1, argv + argc);

    std::string pause_file;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--pause-file") pause_file = args[i + 1];
    }
    std::string input;
    int code = 0;

    std::ifstream steps(scenario);
    std::string line;
    while (std::getline(steps, line)) {
        std::string verb = line.substr(0, line.find(' '));
        std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : std::string();
        if (verb == "when") {
            std::string wanted = rest.substr(0, rest.find(' '));
            if (std::find(args.begin(), args.end(), wanted) == args.end()) continue;
            line = rest.size() > wanted.size() ? rest.substr(wanted.size() + 1) : std::string();
            verb = line.substr(0, line.find(' '));
            rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : std::string();
        }
        if (verb == "read_stdin") {
            input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            auto request = nlohmann::json::parse(input, nullptr, false);
            if (request.is_object() && request.contains("pause_file") && request["pause_file"].is_string()) {
                pause_file = request["pause_file"].get<std::string>();
            }
        } else if (verb == "record") {
            nlohmann::json entry{{"argv", args}, {"stdin", input}};
            std::string text = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
            int fd = ::open((dir / "vantaEngine.calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                write_all(fd, text);
                ::close(fd);
            }
        } else if (verb == "out") {
            write_all(1, unescape(rest));
        } else if (verb == "err") {
            write_all(2, unescape(rest));
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
        } else if (verb == "wait_paused") {
            for (int i = 0; i < 4000 && !exists(pause_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (verb == "while_paused") {
            while (exists(pause_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (verb == "flood") {
            long n = std::stol(rest);
            std::string chunk;
            for (long i = 1; i <= n; ++i) {
                chunk += "PROGRESS:" + std::to_string(i) + ":" + std::to_string(n) + ":Item " + std::to_string(i) + "\n";
                if (chunk.size() > 60000) {
                    write_all(2, chunk);
                    chunk.clear();
                }
            }
            write_all(2, chunk);
        } else if (verb == "flood_out") {
            const std::string chunk(1 << 20, 'x');
            for (long i = std::stol(rest); i > 0; --i) write_all(1, chunk);
        } else if (verb == "hold_err") {
            long ms = std::stol(rest);
            if (::fork() == 0) {
                ::close(0);
                ::close(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                ::_exit(0);
            }
        } else if (verb == "trap_term") {
            struct sigaction action {};
            action.sa_handler = note_term;
            ::sigaction(SIGTERM, &action, nullptr);
        } else if (verb == "wait_term") {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(rest));
            while (!g_terminated && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (verb == "ignore_term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (verb == "exit") {
            code = std::stoi(rest);
        } else if (verb == "signal") {
            ::signal(std::stoi(rest), SIG_DFL);
            ::raise(std::stoi(rest));
        }
    }
    return code;
}
