#pragma once
// A stand-in SMC that answers driver records from a JSON key file:
//   {"keys": [{"key": "F0Ac", "type": "fpe2", "bytes": "1770"}, ...]}
// "bytes" is hex and its length is the key's size. Keys are indexed in file
// order; "#KEY" (ui32) counts the listed keys unless the file lists it itself.
// An entry with "refuse": N refuses its next N writes. Writes are saved back
// into the file (whole file replaced, under a lock on its folder) so that
// every process using the same file sees one machine. A fan in manual mode
// (F{i}Md = 1) reports its target F{i}Tg as its actual speed F{i}Ac.

#include <memory>
#include <string>

#include "smc_transport.hpp"

namespace cvelko {

// Null when the file cannot be read or is not a valid key file.
std::shared_ptr<SmcTransport> openSmcEmulator(const std::string& path);

}  // namespace cvelko
