// The objects a refinement run owns and hands down (tamrel::Run holds one of
// each), declared for the headers that name them only by reference.
#pragma once

namespace crystal {
struct Refinement;
struct ScatteringTables;
}  // namespace crystal

namespace model {
struct Pattern;
class Profile;
struct Wavelengths;
}  // namespace model
