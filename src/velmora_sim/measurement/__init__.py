"""What a measurement adds to the model: a charge sensor's conductance
(`sensor`), the noise on it (`noise`) and on the dots (`charge_noise`), the
readout chain's filter, settling and pickup (`readout`), the artefacts of
a real scan (`artefacts`: latching, dot jumps, imperfect virtual gates), and
the chain that runs them in a measurement's order (`pipeline`: `measure`).

`_dwell_averages` averages every noise source over each point's dwell;
`_streams` holds the keys of one seed's streams, one per source. This wing
builds on the model wing and never on the training wing.
"""

from .artefacts import (ArtefactKind, DotJump, Latching, ScanDraw, artefact_kinds,
                        imperfect_virtual_gates, jump_offsets, latched_occupations,
                        register_artefact, unregister_artefact)
from .charge_noise import DotChargeNoise, offset_charges
from .noise import (Drift, Noise, NoiseSource, PinkNoise, SensorDraw, SourceParameter, Sweep,
                    TelegraphNoise, WhiteNoise, noise_sources, register_noise_source,
                    unregister_noise_source)
from .pipeline import Measurement, SweptArtefact, measure, swept
from .readout import Pickup, ReadoutFilter, Settling
from .sensor import (Sensor, SensorReadoutWarning, SensorSignal, coulomb_peaks,
                     sensor_potential, sensor_scan, sensor_signal, tune_sensor)

__all__ = [
    "ArtefactKind", "ScanDraw", "artefact_kinds", "register_artefact", "unregister_artefact",
    "DotChargeNoise", "DotJump", "Drift", "Latching", "Measurement", "Noise", "NoiseSource",
    "Pickup", "PinkNoise", "ReadoutFilter", "Sensor", "SensorDraw", "SensorReadoutWarning",
    "SensorSignal", "Settling", "SourceParameter", "Sweep", "SweptArtefact",
    "TelegraphNoise", "WhiteNoise", "coulomb_peaks", "imperfect_virtual_gates",
    "jump_offsets", "latched_occupations", "measure", "noise_sources", "offset_charges",
    "register_noise_source", "sensor_potential", "sensor_scan", "sensor_signal", "swept",
    "tune_sensor", "unregister_noise_source",
]
