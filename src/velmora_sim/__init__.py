"""From a quantum-dot device to a measured charge stability diagram, on top
of velmora's ground states.

- `device`: dots, sensors and gates by name, from capacitances (aF) or from
  charging energies (meV) and lever arms (eV/V); velmora's four arrays.
- `scans`: 1-D and 2-D sweeps of gates and of virtual gates.
- `diagrams`: the ground state of every point of a scan, with a report of
  the points where velmora's rules leave the constant-interaction model.
"""

from .device import Device, DeviceError
from .diagrams import (ChargeDiagram, ChargeShortfallWarning, InducedChargeWarning,
                       enumeration_window, solve)
from .scans import Axis, Scan, gate_axis, scan, virtual_axis, virtual_gate_matrix
from .units import E_AF_MV

__all__ = [
    "Axis", "ChargeDiagram", "ChargeShortfallWarning", "Device", "DeviceError", "E_AF_MV",
    "InducedChargeWarning", "Scan", "enumeration_window", "gate_axis", "scan", "solve",
    "virtual_axis", "virtual_gate_matrix",
]
