// Runs a fuzz target over every file of the folders it is given, as a plain
// test: the seeds and the crashes kept from fuzzing runs. A folder that does
// not exist holds nothing yet.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (!fs::is_directory(argv[i], error)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(argv[i]))
      if (entry.is_regular_file()) files.push_back(entry.path());
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Named first, so that a crash shows which input caused it.
      std::fprintf(stderr, "%s\n", file.c_str());
      // In a buffer of exactly its size, as libFuzzer gives it, so that the
      // sanitizers see a read past its end.
      const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
      std::memcpy(exact.get(), bytes.data(), bytes.size());
      LLVMFuzzerTestOneInput(exact.get(), bytes.size());
      ++inputs;
    }
  }
  std::printf("%zu inputs replayed\n", inputs);
  return inputs > 0 ? 0 : 1;
}
