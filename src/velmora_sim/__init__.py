"""From a quantum-dot device to a measured charge stability diagram, on top
of velmora's ground states.

- `device`: dots, sensors and gates by name, from capacitances (aF) or from
  charging energies (meV) and lever arms (eV/V); velmora's three arrays
  (``c_gd``, ``c_dd_inv``, ``cdd``) and the virtual gates.
- `scans`: 1-D and 2-D sweeps of gates and of virtual gates.
- `diagrams`: the ground state of every point of a scan, with a report of
  the points where velmora's rules leave the constant-interaction model.
- `sensor`: the conductance of a sensing dot over a scan, its Coulomb peak
  and its operating point.
- `noise`: white, 1/f and telegraph noise and drift on the sensor, charge
  noise on the dots (`charge_noise`) and the readout's filter, settling and
  pickup (`readout`), each averaged over every point's dwell, seeded.
- `plotting` (needs matplotlib): occupation maps and sensor signals.
- `xarrays` (needs xarray): diagrams and signals as xarray Datasets
  (``ChargeDiagram.to_xarray``, ``SensorSignal.to_xarray``).
- `batches`: large scans in row blocks over Dask, and a local cluster for
  them and for training sets (needs dask[array,distributed]).
- `samplers`, `labels`, `artefacts`, `datasets`: labelled training sets
  whose devices (chains, ladders, grids), scans, sensors, noise and
  artefacts (latching, dot jumps, imperfect virtual gates, sensor
  background, several sensors) are drawn from seeded distributions, as
  xarray Datasets written to Zarr or NetCDF (needs velmora[training]).

The layer's own modules share `checks` (every input checked where it
enters, with one message form), `rules` (what the layer must know of
velmora's rules, written once), `units`, `thermal`, `sensor_charge`,
`dwell_averages` and `arrays`; users do not call them.
"""

from .device import Device, DeviceError
from .diagrams import (ChargeDiagram, ChargeExcessWarning, ChargeShortfallWarning,
                       InducedChargeWarning, enumeration_window, solve)
from .charge_noise import DotChargeNoise
from .noise import Drift, Noise, PinkNoise, TelegraphNoise, WhiteNoise
from .readout import Pickup, ReadoutFilter, Settling
from .scans import Axis, Scan, gate_axis, operating_point, virtual_axis
from .sensor import (Sensor, SensorReadoutWarning, SensorSignal, coulomb_peaks,
                     sensor_potential, sensor_scan, sensor_signal, tune_sensor)
from .units import E_AF_MV

__all__ = [
    "Axis", "ChargeDiagram", "ChargeExcessWarning", "ChargeShortfallWarning", "Device",
    "DeviceError", "DotChargeNoise", "Drift", "E_AF_MV", "InducedChargeWarning", "Noise",
    "Pickup", "PinkNoise", "ReadoutFilter", "Scan", "Sensor", "SensorReadoutWarning",
    "SensorSignal", "Settling", "TelegraphNoise", "WhiteNoise", "coulomb_peaks",
    "enumeration_window", "gate_axis", "operating_point", "sensor_potential",
    "sensor_scan", "sensor_signal", "solve", "tune_sensor", "virtual_axis",
]
