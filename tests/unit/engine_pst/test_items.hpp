#pragma once
// Items and a small driver for the writer tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "run/options.hpp"
#include "writers/writer.hpp"

namespace pst_test {

inline std::string bytes_of(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

inline vanta::Item message(int n, std::size_t attachment_bytes = 0, const std::string& name = "") {
    vanta::Item item;
    item.id = "0:" + std::to_string(n);
    item.subject = "Message " + std::to_string(n) + " \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xA7";  // accents and an emoji
    item.from = "\"Doe, Ann\" <ann@example.org>";
    item.to = "Bob <bob@example.org>, carol@example.org";
    item.cc = "Dan <dan@example.org>";
    item.date = vanta::DateTime{1700000000 + n * 60, 60, false, false};
    item.message_id = "<m" + std::to_string(n) + "@example.org>";
    item.text_body = "Hello number " + std::to_string(n) + "\r\n";
    item.html_body = "<p>Hello <b>number " + std::to_string(n) + "</b></p>";
    item.raw = "Subject: Message " + std::to_string(n) + "\r\nFrom: ann@example.org\r\n\r\nHello\r\n";
    item.headers = "Subject: Message " + std::to_string(n) + "\r\nFrom: ann@example.org\r\n";
    item.size = 500 + attachment_bytes;
    if (attachment_bytes) {
        vanta::Attachment a;
        a.file_name = name.empty() ? "file" + std::to_string(n) + ".bin" : name;
        a.media_type = "application/octet-stream";
        a.content = bytes_of(attachment_bytes, static_cast<unsigned>(n));
        a.size = a.content.size();
        item.attachments.push_back(a);
    }
    return item;
}

struct FolderItems {
    vanta::Folder folder;
    std::vector<std::string> path;
    std::vector<vanta::Item> items;
};

// Runs a writer as the conversion does; returns the error text, empty on success. `ahead`: as a
// run on workers does, each item prepared before it is written.
inline std::string run(vanta::Writer& writer, const std::filesystem::path& root, const std::vector<FolderItems>& folders,
                       const vanta::ConvertOptions& options, std::vector<std::filesystem::path>* files = nullptr,
                       vanta::SourceKind kind = vanta::SourceKind::Mailbox, bool ahead = false) {
    vanta::WriteContext context;
    context.output_root = root;
    context.source_stem = root.filename().string();
    context.source_kind = kind;
    context.options = &options;
    context.on_file = [&](const std::filesystem::path& p) {
        if (files) files->push_back(p);
    };
    if (auto r = writer.begin(context); !r) return r.error();
    for (const auto& f : folders) {
        if (auto r = writer.begin_folder(f.folder, f.path); !r) return r.error();
        for (std::size_t i = 0; i < f.items.size(); ++i) {
            auto r = ahead ? writer.write_prepared(f.items[i], i, writer.prepare(f.items[i])) : writer.write(f.items[i], i);
            if (!r) return r.error();
        }
        if (auto r = writer.end_folder(); !r) return r.error();
    }
    if (auto r = writer.finish(); !r) return r.error();
    return {};
}

// Runs a shell command and gives its standard output (empty when it could not run).
inline std::string capture(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

// Debian's own Python, where python3-olefile installs (a python3 first on PATH may lack it).
inline std::string python_with_olefile() {
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        if (system((std::string(p) + " -c 'import olefile' 2>/dev/null").c_str()) == 0) return p;
    }
    return {};
}
inline constexpr const char* kNoOlefile = "no python3 here imports olefile (Debian's python3-olefile; scripts/install-deps.sh installs it)";

// The independent readers are part of the test: one that is missing fails it, naming the package.
inline ::testing::AssertionResult installed(const std::string& tool, const std::string& package) {
    if (system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << tool << " is not installed (Debian's " << package << "; scripts/install-deps.sh installs it)";
}

inline std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("engine_pst_" + name + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace pst_test
