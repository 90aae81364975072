/*
 * Writes the archive results as compact JSON through the shared codec, which takes the keys of
 * each type from its JsonRecord specialization.
 */
#include "model/archive_records_json.hpp"

namespace kb {

using codec::Style;
using codec::write_infallible;

std::string serialize_archive_inspection(const ArchiveInspection& inspection) {
    return write_infallible(inspection, Style::Compact);
}

std::string serialize_archive_extraction(const ArchiveExtraction& extraction) {
    return write_infallible(extraction, Style::Compact);
}

std::string serialize_archive_plan(const std::vector<ArchivePlanItem>& items) {
    return write_infallible(items, Style::Compact);
}

}  // namespace kb
