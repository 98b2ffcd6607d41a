"""From a quantum-dot device to a measured charge stability diagram, on top
of velmora's ground states.

The layer has three wings, each building only on the ones before it, and
two modules beside them:

- `velmora_sim.model`: the device (dots, sensors and gates by name, from
  capacitances in aF or from charging energies in meV and lever arms in
  eV/V), gate and virtual-gate scans, and the ground state and thermal
  expectations of every point of a scan, with a report of the points where
  velmora's rules leave the constant-interaction model.
- `velmora_sim.measurement`: a charge sensor's conductance, its Coulomb peak
  and operating point; white, 1/f and telegraph noise and drift on the
  sensor, charge noise on the dots and the readout's filter, settling and
  pickup, each averaged over every point's dwell and seeded; the artefacts
  of a real scan (latching, dot jumps, imperfect virtual gates); `measure`
  runs the whole chain, from the ground state with the dots' charge noise
  to every sensor's signal, from one seed.
- `velmora_sim.training` (needs ``velmora[training]``): labelled training
  sets whose devices, scans, sensors, noise and artefacts are drawn from
  seeded distributions, as xarray Datasets written to Zarr or NetCDF, and
  large scans in row blocks over Dask.
- `velmora_sim.plotting` (needs matplotlib): occupation maps and sensor
  signals.

Diagrams and signals become xarray Datasets with their ``to_xarray``
methods (needs xarray). Modules whose names start with an underscore are
the layer's own (input checks, units, velmora's rules as the layer must
know them, thermal expectations, the sensors' charge, dwell averages);
users do not call them. The names below are imported from the package
itself: ``import velmora_sim as vs``.
"""

from .model.device import Device, DeviceError
from .model.diagrams import (ChargeDiagram, ChargeExcessWarning, ChargeShortfallWarning,
                       InducedChargeWarning, transition_tolerance, solve)
from .measurement.artefacts import DotJump, Latching
from .model._thermal import ConfigurationLimitError
from .measurement.charge_noise import DotChargeNoise
from .measurement.noise import Drift, Noise, PinkNoise, TelegraphNoise, WhiteNoise
from .measurement.pipeline import Measurement, measure
from .measurement.readout import Pickup, ReadoutFilter, Settling
from .model.scans import Axis, Scan, gate_axis, operating_point, virtual_axis
from .measurement.sensor import (Sensor, SensorReadoutWarning, SensorSignal, coulomb_peaks,
                     sensor_potential, sensor_scan, sensor_signal, tune_sensor)
from ._units import E_AF_MV

__all__ = [
    "Axis", "ChargeDiagram", "ChargeExcessWarning", "ChargeShortfallWarning",
    "ConfigurationLimitError", "Device",
    "DeviceError", "DotChargeNoise", "DotJump", "Drift", "E_AF_MV", "InducedChargeWarning",
    "Latching", "Measurement", "Noise", "Pickup", "PinkNoise", "ReadoutFilter", "Scan",
    "Sensor", "SensorReadoutWarning", "SensorSignal", "Settling", "TelegraphNoise",
    "WhiteNoise", "coulomb_peaks", "transition_tolerance", "gate_axis", "measure",
    "operating_point", "sensor_potential", "sensor_scan", "sensor_signal", "solve",
    "tune_sensor", "virtual_axis",
]
