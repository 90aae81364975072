// The record headers hold plain types only; this unit makes the build check that they compile.
#include "model/records.hpp"
