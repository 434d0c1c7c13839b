// A stand-in for the engine in service mode. It reads "vantaEngine.mode" beside itself:
//   answer        answer each request with a success response; leave after "exit"
//   ignore_exit   answer pings, ignore "exit" (the host has to kill it)
//   silent        answer nothing
//   linger MS     as answer, but on "exit" a child keeps the output open for MS ms of real time,
//                 then writes one more line to each stream (its pid goes to "vantaEngine.linger")
// It writes a banner first and appends every request line to "vantaEngine.stdin".
#include <sys/types.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

int main(int, char** argv) {
    namespace fs = std::filesystem;
    fs::path dir = fs::absolute(argv[0]).parent_path();
    std::string mode = "answer";
    int linger_ms = 0;
    std::ifstream(dir / "vantaEngine.mode") >> mode >> linger_ms;
    std::ofstream record(dir / "vantaEngine.stdin", std::ios::app);
    std::cout << "Fake engine service " << ::getpid() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        record << line << std::endl;
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_object()) continue;
        std::string command = request.value("command", "");
        if (mode == "silent" || (mode == "ignore_exit" && command == "exit")) continue;
        nlohmann::ordered_json response{{"id", request.value("id", "")}, {"success", true}, {"data", {{"pong", true}}}};
        std::cout << response.dump() << std::endl;
        if (command == "exit" && mode == "linger") {
            pid_t child = ::fork();
            if (child == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
                std::cout << "last words on stdout" << std::endl;
                std::cerr << "last words on stderr" << std::endl;
                ::_exit(0);
            }
            std::ofstream(dir / "vantaEngine.linger") << child;
        }
        if (command == "exit") return 0;
    }
    return 0;
}
