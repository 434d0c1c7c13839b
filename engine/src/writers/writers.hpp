#pragma once
// Factories of the built-in writers, one per format.
#include <memory>

#include "writers/writer.hpp"

namespace vanta {

std::unique_ptr<Writer> make_eml_writer();
std::unique_ptr<Writer> make_emlx_writer();
std::unique_ptr<Writer> make_mbox_writer();
std::unique_ptr<Writer> make_ics_writer();
std::unique_ptr<Writer> make_csv_writer();
std::unique_ptr<Writer> make_html_writer();
std::unique_ptr<Writer> make_pdf_writer();
std::unique_ptr<Writer> make_png_writer();

}  // namespace vanta
