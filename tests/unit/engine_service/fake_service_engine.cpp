// A stand-in for the engine in service mode. It reads "vantaEngine.mode" beside itself:
//   answer        answer each request with a success response; leave after "exit"
//   ignore_exit   answer pings, ignore "exit" (the host has to kill it)
//   silent        answer nothing
// It writes a banner first and appends every request line to "vantaEngine.stdin".
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main(int, char** argv) {
    namespace fs = std::filesystem;
    fs::path dir = fs::absolute(argv[0]).parent_path();
    std::string mode = "answer";
    std::ifstream(dir / "vantaEngine.mode") >> mode;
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
        if (command == "exit") return 0;
    }
    return 0;
}
