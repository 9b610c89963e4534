// embed-assets <input folder> <output folder> <namespace> <function>
// Writes <output folder>/<function>.hpp and <function>.cpp; the source includes
// the header by its file name, so the output folder must be on the include path.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "embed_assets.hpp"

namespace {

bool write_if_changed(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: embed-assets <input folder> <output folder> <namespace> <function>\n";
    return 2;
  }
  std::filesystem::path input = argv[1], output = argv[2];
  std::string name_space = argv[3], function = argv[4];
  auto files = sorvanel::embed::read_folder(input);
  if (!files) {
    std::cerr << "embed-assets: " << files.error() << "\n";
    return 1;
  }
  auto generated = sorvanel::embed::generate(*files, name_space, function, function + ".hpp");
  if (!generated) {
    std::cerr << "embed-assets: " << generated.error() << "\n";
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(output, ec);
  if (!write_if_changed(output / (function + ".hpp"), generated->header) ||
      !write_if_changed(output / (function + ".cpp"), generated->source)) {
    std::cerr << "embed-assets: cannot write to " << output << "\n";
    return 1;
  }
  return 0;
}
