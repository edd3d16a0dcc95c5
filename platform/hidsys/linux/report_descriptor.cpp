#include "platform/hidsys/linux/report_descriptor.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace hidsys {
namespace {

// Item types and tags (HID 1.11, 6.2.2).
enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };
enum MainTag : std::uint8_t {
  kInput = 0x8,
  kOutput = 0x9,
  kCollection = 0xA,
  kFeature = 0xB,
  kEndCollection = 0xC
};
enum GlobalTag : std::uint8_t {
  kUsagePage = 0x0,
  kReportSize = 0x7,
  kReportId = 0x8,
  kReportCount = 0x9,
  kPush = 0xA,
  kPop = 0xB
};
constexpr std::uint8_t kUsageTag = 0x0;
constexpr std::uint8_t kLongItemPrefix = 0xFE;

// Beyond this a report no longer fits the 16-bit lengths of the caps anyway.
constexpr std::uint64_t kMaxReportBits = 8u * 0xFFFFu;
// Push items that nest deeper than this are ignored (a descriptor is at most a few KiB).
constexpr std::size_t kMaxPushDepth = 32;

struct Globals {
  std::uint32_t usage_page = 0;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::uint32_t report_id = 0;
};

std::uint64_t FieldBits(const Globals& globals) {
  const std::uint64_t bits =
      static_cast<std::uint64_t>(globals.report_size) * globals.report_count;
  return std::min(bits, kMaxReportBits);  // no overflow: both factors are below 2^32
}

}  // namespace

ReportDescriptorSummary SummarizeReportDescriptor(std::span<const std::uint8_t> descriptor) {
  ReportDescriptorSummary summary;
  Globals globals;
  std::vector<Globals> pushed;
  // Bits per report, by main item tag and report id.
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint64_t> report_bits;
  std::uint32_t first_usage = 0;
  bool have_usage = false;
  bool top_collection_seen = false;
  int depth = 0;

  std::size_t pos = 0;
  while (pos < descriptor.size()) {
    const std::uint8_t prefix = descriptor[pos];
    if (prefix == kLongItemPrefix) {
      // bDataSize, bLongItemTag, then the data; no long item tags are defined, so skip it.
      if (descriptor.size() - pos < 3) break;
      const std::size_t length = 3 + descriptor[pos + 1];
      if (descriptor.size() - pos < length) break;
      pos += length;
      continue;
    }
    const std::size_t data_size = (prefix & 0x3) == 3 ? 4 : (prefix & 0x3);
    if (descriptor.size() - pos < 1 + data_size) break;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < data_size; ++i) {
      value |= static_cast<std::uint32_t>(descriptor[pos + 1 + i]) << (8 * i);
    }
    pos += 1 + data_size;
    const std::uint8_t type = (prefix >> 2) & 0x3;
    const std::uint8_t tag = prefix >> 4;

    if (type == kMain) {
      switch (tag) {
        case kInput:
        case kOutput:
        case kFeature: {
          std::uint64_t& bits = report_bits[{tag, globals.report_id}];
          bits = std::min(bits + FieldBits(globals), kMaxReportBits);
          break;
        }
        case kCollection:
          if (depth == 0 && !top_collection_seen) {
            top_collection_seen = true;
            // A four-byte usage carries its own page in the high half.
            summary.usage_page = static_cast<std::uint16_t>(
                first_usage > 0xFFFF ? first_usage >> 16 : globals.usage_page);
            summary.usage = static_cast<std::uint16_t>(first_usage);
          }
          ++depth;
          break;
        case kEndCollection:
          depth = std::max(depth - 1, 0);
          break;
        default:
          break;
      }
      have_usage = false;  // local items last until the next main item
      first_usage = 0;
    } else if (type == kGlobal) {
      switch (tag) {
        case kUsagePage:
          globals.usage_page = value;
          break;
        case kReportSize:
          globals.report_size = value;
          break;
        case kReportId:
          summary.numbered_reports = true;
          globals.report_id = value;
          break;
        case kReportCount:
          globals.report_count = value;
          break;
        case kPush:
          if (pushed.size() < kMaxPushDepth) pushed.push_back(globals);
          break;
        case kPop:
          if (!pushed.empty()) {
            globals = pushed.back();
            pushed.pop_back();
          }
          break;
        default:
          break;
      }
    } else if (type == kLocal && tag == kUsageTag && !have_usage) {
      have_usage = true;
      first_usage = data_size == 4 ? value : value & 0xFFFF;
    }
  }

  for (const auto& [key, bits] : report_bits) {
    const auto bytes = static_cast<std::uint32_t>((bits + 7) / 8);
    std::uint32_t& largest = key.first == kInput    ? summary.input_bytes
                             : key.first == kOutput ? summary.output_bytes
                                                    : summary.feature_bytes;
    largest = std::max(largest, bytes);
  }
  return summary;
}

}  // namespace hidsys
