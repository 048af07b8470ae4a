// tamrel: refines crystal structures and microstructure of one or more
// crystalline phases against measured powder-diffraction scans.
#include "tamrel.hpp"
#include "core/frame.hpp"

int main(int argc, char** argv) {
  return core::guarded([&] { tamrel::run(argc, argv); });
}
