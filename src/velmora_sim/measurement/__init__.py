"""What a measurement adds to the model: a charge sensor's conductance
(`sensor`), the noise on it (`noise`) and on the dots (`charge_noise`), the
readout chain's filter, settling and pickup (`readout`) and the artefacts of
a real scan (`artefacts`: latching, dot jumps, imperfect virtual gates).

`_dwell_averages` averages every noise source over each point's dwell.
This wing builds on the model wing and never on the training wing.
"""

from .artefacts import DotJump, imperfect_virtual_gates, jump_offsets, latched_occupations
from .charge_noise import DotChargeNoise, offset_charges
from .noise import Drift, Noise, PinkNoise, TelegraphNoise, WhiteNoise
from .readout import Pickup, ReadoutFilter, Settling
from .sensor import (Sensor, SensorReadoutWarning, SensorSignal, coulomb_peaks,
                     sensor_potential, sensor_scan, sensor_signal, tune_sensor)

__all__ = [
    "DotChargeNoise", "DotJump", "Drift", "Noise", "Pickup", "PinkNoise", "ReadoutFilter",
    "Sensor", "SensorReadoutWarning", "SensorSignal", "Settling", "TelegraphNoise",
    "WhiteNoise", "coulomb_peaks", "imperfect_virtual_gates", "jump_offsets",
    "latched_occupations", "offset_charges", "sensor_potential", "sensor_scan",
    "sensor_signal", "tune_sensor",
]
