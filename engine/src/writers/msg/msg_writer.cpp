// MSG: one compound file per item, in a folder per source folder.
#include <system_error>

#include "names.hpp"
#include "writers/msg/msg_file.hpp"
#include "writers/output_file.hpp"
#include "writers/msg/msg_writer.hpp"

namespace vanta {
namespace {
namespace fs = std::filesystem;

class MsgWriter final : public Writer {
public:
    Result<void> begin(const WriteContext& context) override {
        context_ = context;
        std::error_code ec;
        fs::create_directories(context_.output_root, ec);
        if (!fs::is_directory(context_.output_root, ec)) return tessaline::fail("Cannot create the output folder " + context_.output_root.string());
        return {};
    }

    Result<void> begin_folder(const Folder&, const std::vector<std::string>& folder_path) override {
        folder_ = context_.output_root;
        for (const std::string& name : folder_path) folder_ /= safe_component(name, "folder");
        std::error_code ec;
        fs::create_directories(folder_, ec);
        if (!fs::is_directory(folder_, ec)) return tessaline::fail("Cannot create the folder " + folder_.string());
        return {};
    }

    Result<void> write(const Item& item, std::size_t index) override {
        const bool attachments = context_.options == nullptr || context_.options->attachments_wanted();
        std::string bytes = msg_file_bytes(mapi::build_message(item, attachments));
        std::string pattern = context_.options ? context_.options->filename_template : std::string("{index}_{subject}");
        fs::path target = unused_path(folder_ / (expand_template(pattern, item, index + 1) + ".msg"));
        if (auto written = write_whole_file(target, bytes); !written) return written;
        if (context_.on_file) context_.on_file(target);
        return {};
    }

    Result<void> end_folder() override { return {}; }
    Result<void> finish() override { return {}; }
    // Every file is complete once written, so a resumed run only needs the driver's position.
    Result<std::string> checkpoint_state() override { return std::string("{}"); }
    bool wants_raw() const override { return true; }
    bool wants_attachment_content() const override { return true; }

private:
    WriteContext context_;
    fs::path folder_;
};

}  // namespace

std::unique_ptr<Writer> make_msg_writer() { return std::make_unique<MsgWriter>(); }

}  // namespace vanta
