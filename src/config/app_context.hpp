#pragma once
#include "framework/context.hpp"

namespace tessaline::config {

// Everything the framework is started with, built from constants. Throws only when a constant of
// this file fails to parse, which a correct build never does.
framework::ApplicationContext build_app_context();

}  // namespace tessaline::config
