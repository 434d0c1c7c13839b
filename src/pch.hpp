#pragma once
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
