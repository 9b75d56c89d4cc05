// Makes a configured installer: copies a program and appends an install configuration behind its
// trailer, so that the copy starts with that configuration.
//
//   make_installer <program> <output> <json-file | -> [--lower-case-digits]
//
// The JSON is taken as it stands (read from standard input with "-"); it is not checked, so
// tests can also make installers that carry broken configurations.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "installer/install_config_trailer.h"

namespace {

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: make_installer <program> <output> <json-file | -> [--lower-case-digits]\n";
    return 2;
  }
  const std::string program = argv[1], output = argv[2], json_file = argv[3];
  const bool lower = argc > 4 && std::string(argv[4]) == "--lower-case-digits";

  std::ifstream in(program, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << program << "\n";
    return 1;
  }
  const std::string bytes = ReadAll(in);
  std::string json;
  if (json_file == "-") {
    json = ReadAll(std::cin);
  } else {
    std::ifstream j(json_file, std::ios::binary);
    if (!j) {
      std::cerr << "cannot read " << json_file << "\n";
      return 1;
    }
    json = ReadAll(j);
  }

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << bytes << json << installer::BuildInstallConfigTrailer(json, lower);
  out.close();
  if (!out || ::chmod(output.c_str(), 0755) != 0) {
    std::cerr << "cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
