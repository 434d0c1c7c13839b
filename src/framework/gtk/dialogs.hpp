#pragma once
// The file and folder pickers: the desktop's own choosers (portal-aware), run modally over a window.
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace tessaline::framework::gtk {

class GtkDialogs final : public Dialogs {
public:
    std::optional<std::vector<std::string>> pick_files(const WindowPtr& parent, const std::string& title,
                                                       const std::vector<FileFilter>& filters, bool multiple) override;
    std::optional<std::string> pick_folder(const WindowPtr& parent, const std::string& title) override;
};

}  // namespace tessaline::framework::gtk
