// What the HID services need to know of a report descriptor: whether the device numbers its
// reports, and the length of its largest report of each kind.
#pragma once

#include <cstdint>
#include <span>

namespace hidsys {

struct ReportDescriptorSummary {
  bool numbered_reports = false;  // a Report ID item occurs
  std::uint16_t usage_page = 0;   // of the first top-level collection
  std::uint16_t usage = 0;
  // The largest report of each kind in bytes, report id byte not included; 0 for none.
  std::uint32_t input_bytes = 0;
  std::uint32_t output_bytes = 0;
  std::uint32_t feature_bytes = 0;
};

// Reads short and long items. A descriptor that is cut short or malformed is read up to the
// first item that does not fit; lengths too large for the caps saturate.
ReportDescriptorSummary SummarizeReportDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace hidsys
