/*
 * Runs the desktop's native file and folder choosers modally over an optional parent window and
 * returns the chosen paths, or nothing when the user cancels. Each picker builds a
 * GtkFileChooserNative, blocks in gtk_native_dialog_run, and copies the selected filenames into
 * std::string before GLib's list and strings are freed. File filters become case-insensitive glob
 * patterns through extension_pattern.
 */
#include "framework/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include "framework/gtk/window.hpp"

namespace tessaline::framework::gtk {
namespace {

// A parent that is not a GtkWindowHandle, or whose widget is null, gives a null GtkWindow, so the
// chooser opens without a transient parent instead of failing.
GtkWindow* parent_of(const WindowPtr& parent) {
    auto* handle = dynamic_cast<GtkWindowHandle*>(parent.get());
    return handle && handle->widget() ? GTK_WINDOW(handle->widget()) : nullptr;
}

// Case-insensitive patterns: "ics" matches "x.ICS" too.
std::string extension_pattern(const std::string& extension) {
    // Each letter becomes a bracket class of both cases and every other character passes through
    // as it is, so "ics" gives "*.[iI][cC][sS]" and "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(g_ascii_tolower(c));
            pattern += static_cast<char>(g_ascii_toupper(c));
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

}  // namespace

std::optional<std::vector<std::string>> GtkDialogs::pick_files(const WindowPtr& parent, const std::string& title,
                                                               const std::vector<FileFilter>& filters, bool multiple) {
    g_autoptr(GtkFileChooserNative)
        dialog = gtk_file_chooser_native_new(title.c_str(), parent_of(parent), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    for (const auto& f : filters) {
        // The chooser takes the floating reference.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    // Cancelling or closing the chooser yields nullopt, which callers can tell apart from an
    // accepted selection.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) return std::nullopt;
    std::vector<std::string> picked;
    // The list and every string in it are newly allocated, so each name is copied into the vector
    // before g_slist_free_full releases them with g_free.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) picked.push_back(static_cast<char*>(it->data));
    g_slist_free_full(files, g_free);
    return picked;
}

std::optional<std::string> GtkDialogs::pick_folder(const WindowPtr& parent, const std::string& title) {
    g_autoptr(GtkFileChooserNative)
        dialog = gtk_file_chooser_native_new(title.c_str(), parent_of(parent), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) return std::nullopt;
    // A null filename, as for a selection with no local path, is reported like a cancel.
    g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (!name) return std::nullopt;
    return std::string(name);
}

}  // namespace tessaline::framework::gtk
