// Module initialisation: the single exported symbol PyInit_velmora.
//
// Single-phase initialisation, allowed once per process: the module keeps
// process-wide state (the NumPy API table, the shared borrow registry, the
// worker pool) that a second interpreter must not share unknowingly.
#pragma once

#include "py_ref.hpp"

PyMODINIT_FUNC PyInit_velmora();
