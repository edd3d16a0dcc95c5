// The report-descriptor reader, on any bytes a device may hand over.
#include <cstddef>
#include <cstdint>

#include "platform/hidsys/linux/report_descriptor.hpp"
#include "tests/fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto summary = hidsys::SummarizeReportDescriptor({data, size});
  // Lengths saturate at what the caps' 16-bit lengths can hold, report id byte added.
  FUZZ_CHECK(summary.input_bytes <= 0xFFFF);
  FUZZ_CHECK(summary.output_bytes <= 0xFFFF);
  FUZZ_CHECK(summary.feature_bytes <= 0xFFFF);
  return 0;
}
