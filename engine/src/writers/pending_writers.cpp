// Placeholder factories until each writer lands.
#include "writers/writers.hpp"

namespace vanta {
namespace {
// A writer whose begin always fails with a message, so a run in the format it stands for stops
// before anything is written; every other method does nothing and succeeds.
class Pending final : public Writer {
public:
    Result<void> begin(const WriteContext&) override { return tessaline::fail("This format is not built yet"); }
    Result<void> begin_folder(const Folder&, const std::vector<std::string>&) override { return {}; }
    Result<void> write(const Item&, std::size_t) override { return {}; }
    Result<void> end_folder() override { return {}; }
    Result<void> finish() override { return {}; }
    // The state it gives a checkpoint is the text "{}", an empty object, with nothing in it to
    // resume from.
    Result<std::string> checkpoint_state() override { return std::string("{}"); }
};
}  // namespace

// Each of these eight factories returns a fresh Pending, so every one of these formats is refused
// at begin.
std::unique_ptr<Writer> make_eml_writer() { return std::make_unique<Pending>(); }
std::unique_ptr<Writer> make_emlx_writer() { return std::make_unique<Pending>(); }
std::unique_ptr<Writer> make_mbox_writer() { return std::make_unique<Pending>(); }
std::unique_ptr<Writer> make_ics_writer() { return std::make_unique<Pending>(); }
std::unique_ptr<Writer> make_csv_writer() { return std::make_unique<Pending>(); }
std::unique_ptr<Writer> make_html_writer() { return std::make_unique<Pending>(); }
std::unique_ptr<Writer> make_pdf_writer() { return std::make_unique<Pending>(); }
std::unique_ptr<Writer> make_png_writer() { return std::make_unique<Pending>(); }

}  // namespace vanta
