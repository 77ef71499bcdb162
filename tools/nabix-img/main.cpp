// nabix-img: the image optimiser from the command line, the entry point
// until plugins call it.
//
//   nabix-img inspect FILE
//   nabix-img optimize-buffer IN OUT [OPTIONS]
//   nabix-img optimize-file FILE [OPTIONS]
//   nabix-img scan UPLOAD_DIR [LIMIT [OPTIONS]]
//   nabix-img inspect-url URL UPLOAD_DIR [--allow-network NET]...
//   nabix-img optimize-url URL UPLOAD_DIR [--save] [--overwrite]
//             [--allow-network NET]... [OPTIONS]
//
// OPTIONS is one JSON object, read as the plugin host reads its options
// ({"max_width":800,"quality":90}). NET is an address or CIDR range that
// remote fetches may reach although it is not public (as
// security.fetch_allowed_networks).
//
// Prints the result record's JSON and exits 0; on failure prints the error
// on standard error, nothing on standard output, and exits 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/media/optimizer.h"
#include "internal/platform/json/json.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/platform/text/text.h"

namespace {

using namespace nabix;

constexpr const char* kUsage =
    "usage: nabix-img inspect FILE\n"
    "       nabix-img optimize-buffer IN OUT [OPTIONS]\n"
    "       nabix-img optimize-file FILE [OPTIONS]\n"
    "       nabix-img scan UPLOAD_DIR [LIMIT [OPTIONS]]\n"
    "       nabix-img inspect-url URL UPLOAD_DIR [--allow-network NET]...\n"
    "       nabix-img optimize-url URL UPLOAD_DIR [--save] [--overwrite] [--allow-network NET]... "
    "[OPTIONS]\n"
    "  OPTIONS is one JSON object, such as {\"max_width\":800,\"quality\":90}";

// Returns the exit status, so a failing branch of Run can report and leave in one statement. The
// usage text also goes through here, so a bad command line ends with 1 as well.
int Fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

// Counterpart of Fail for success. The ordered JSON type prints keys in the order they were
// inserted, so inspect shows width, then height, then format.
int Print(const nlohmann::ordered_json& j) {
  std::cout << json::MarshalOrdered(j) << "\n";
  return 0;
}

// Valid JSON that is not an object, such as 80 or [1], is refused here, before the key lookup.
// Syntax errors and option errors travel back in the same Result, and the caller prints them.
Result<media::OptimizerOptions> Options(const std::string& text) {
  Result<nlohmann::json> parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return errors::New("OPTIONS must be a JSON object");
  return media::ParseOptimizerOptionsFromKV(*parsed);
}

// Binary mode keeps the image bytes free of line-end translation. False means that the file could
// not be opened, and out is then left as it was.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The program name is already removed, so args[0] is the command and operands start at index 1.
// Each branch tests the argument count together with the name, so a known command with the wrong
// count falls through to the usage text at the end.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Fail(kUsage);
  const std::string& cmd = args[0];
  const size_t n = args.size();
  // Reads the optional trailing OPTIONS; an index past the end gives the defaults. For
  // optimize-buffer IN OUT, n is 3 and index 3 yields defaults; with a fourth argument, args[3] is
  // parsed.
  auto options_at = [&](size_t i) -> Result<media::OptimizerOptions> {
    if (i >= n) return media::OptimizerOptions{};
    return Options(args[i]);
  };

  if (cmd == "inspect" && n == 2) {
    std::string bytes;
    if (!ReadFile(args[1], bytes)) return Fail("cannot read " + args[1]);
    Result<media::ImageInfo> info = media::InspectImageBytes(bytes);
    if (!info.ok()) return Fail(info.error().message());
    nlohmann::ordered_json j;
    j["width"] = info->width;
    j["height"] = info->height;
    j["format"] = info->format;
    return Print(j);
  }
  if (cmd == "optimize-buffer" && (n == 3 || n == 4)) {
    Result<media::OptimizerOptions> opts = options_at(3);
    if (!opts.ok()) return Fail(opts.error().message());
    std::string bytes;
    if (!ReadFile(args[1], bytes)) return Fail("cannot read " + args[1]);
    Result<media::OptimizedBuffer> out = media::OptimizeBuffer(bytes, args[1], *opts);
    if (!out.ok()) return Fail(out.error().message());
    // Opened only once the optimised bytes exist: trunc empties an existing OUT, so an earlier
    // failure leaves it untouched. IN and OUT may name the same file, because the input is already
    // in memory.
    std::ofstream file(args[2], std::ios::binary | std::ios::trunc);
    file.write(out->bytes.data(), static_cast<std::streamsize>(out->bytes.size()));
    // A failed open or write leaves the stream in a failed state, and flush pushes out what is
    // still buffered, so this one test covers all three steps before success is printed.
    if (!file.flush()) return Fail("cannot write " + args[2]);
    return Print(media::ToJSON(out->result));
  }
  if (cmd == "optimize-file" && (n == 2 || n == 3)) {
    Result<media::OptimizerOptions> opts = options_at(2);
    if (!opts.ok()) return Fail(opts.error().message());
    Result<media::OptimizeResult> r = media::OptimizeFile(args[1], *opts);
    if (!r.ok()) return Fail(r.error().message());
    return Print(media::ToJSON(*r));
  }
  if (cmd == "scan" && n >= 2 && n <= 4) {
    int limit = 0;
    if (n >= 3) {
      const auto parsed = text::Atoi(args[2]);
      // The range is checked before the cast to int: 3000000000 parses as a number but does not
      // fit and is refused. Zero and negative limits are passed on to the scan.
      if (!parsed || *parsed < INT32_MIN || *parsed > INT32_MAX)
        return Fail("LIMIT must be a number");
      limit = static_cast<int>(*parsed);
    }
    Result<media::OptimizerOptions> opts = options_at(3);
    if (!opts.ok()) return Fail(opts.error().message());
    Result<media::ScanSummary> s = media::ScanUploadImages(args[1], limit, *opts);
    if (!s.ok()) return Fail(s.error().message());
    return Print(media::ToJSON(*s));
  }
  if ((cmd == "inspect-url" || cmd == "optimize-url") && n >= 3) {
    std::vector<std::string> networks;
    bool save = false, overwrite = false;
    std::string options_text;
    // URL and UPLOAD_DIR have fixed places, and what follows may come in any order. An
    // --allow-network without a value matches no branch and ends in the usage text.
    for (size_t i = 3; i < n; ++i) {
      if (args[i] == "--allow-network" && i + 1 < n) {
        networks.push_back(args[++i]);
      } else if (cmd == "optimize-url" && args[i] == "--save") {
        save = true;
      } else if (cmd == "optimize-url" && args[i] == "--overwrite") {
        overwrite = true;
      } else if (cmd == "optimize-url" && options_text.empty() && !args[i].starts_with("--")) {
        // Accepted once: when this holds text, a second plain argument fails the emptiness test
        // and gives the usage text.
        options_text = args[i];
      } else {
        return Fail(kUsage);
      }
    }
    Result<netaddr::RangeSet> allowed = netaddr::RangeSet::Parse(networks, "fetch allowed network");
    if (!allowed.ok()) return Fail(allowed.error().message());
    const media::FetchPolicy policy{std::move(*allowed)};
    if (cmd == "inspect-url") {
      Result<media::URLInspectResult> r = media::InspectURL(args[1], args[2], policy);
      if (!r.ok()) return Fail(r.error().message());
      return Print(media::ToJSON(*r));
    }
    // Both arms of the conditional must have the same type, so the default options are wrapped in
    // a Result.
    Result<media::OptimizerOptions> opts =
        options_text.empty() ? Result<media::OptimizerOptions>(media::OptimizerOptions{})
                             : Options(options_text);
    if (!opts.ok()) return Fail(opts.error().message());
    Result<media::URLOptimizeResult> r =
        media::OptimizeURL(args[1], args[2], save, overwrite, *opts, policy);
    if (!r.ok()) return Fail(r.error().message());
    return Print(media::ToJSON(*r));
  }
  return Fail(kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}
