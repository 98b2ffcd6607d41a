"""The device and what velmora makes of it: dots, sensors and gates by name
(`device`), gate and virtual-gate scans (`scans`), and the ground state and
thermal expectations of every point of a scan (`diagrams`).

The wing's internal modules hold velmora's calls (`_solver`, the one module
that calls it), velmora's rules as the layer must know them
(`_rules`), the sensors' own charge (`_sensor_charge`), thermal
expectations (`_thermal`) and the coordinates every result of a scan
carries (`_scan_coordinates`). Nothing here imports the measurement or
training wings.
"""

from .device import Device, DeviceError
from ._thermal import ConfigurationLimitError
from .diagrams import (ChargeDiagram, ChargeExcessWarning, ChargeNoise, ChargeShortfallWarning,
                       InducedChargeWarning, transition_tolerance, induced_occupation, solve)
from .scans import Axis, Scan, gate_axis, operating_point, virtual_axis

__all__ = [
    "Axis", "ChargeDiagram", "ChargeExcessWarning", "ChargeNoise", "ChargeShortfallWarning",
    "ConfigurationLimitError", "Device",
    "DeviceError", "InducedChargeWarning", "Scan", "transition_tolerance", "gate_axis",
    "induced_occupation", "operating_point", "solve", "virtual_axis",
]
