#include <stdexcept>

#include "app/run.hpp"

int main(int argc, char** argv) {
    return tessaline::app::run(argc, argv, []() -> tessaline::framework::ApplicationContext { throw std::runtime_error("injected fault"); });
}
