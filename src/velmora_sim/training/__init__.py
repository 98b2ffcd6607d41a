"""Labelled training sets: devices, scans, sensors, noise and artefacts drawn
from seeded distributions (`samplers`) on the lattices of `lattices`, the
labels of every sample (`labels`) and what its signals show of them (`visibility`), sets as xarray Datasets (`datasets`, needs
``velmora[training]``) written to Zarr or NetCDF block by block in stores that
say what they hold and can be resumed (`stores`), read into PyTorch as
tensors (`loaders`, needs ``velmora[torch]``), and large scans in row blocks
over Dask (`batches`, needs ``dask[array,distributed]``).

This wing builds on the model and measurement wings.
"""

from .batches import lazy_voltages, local_cluster, plan_local_cluster, solve_block, solve_blocks
from .datasets import (SetLayout, lazy_training_set, mixture_layout, samples_dataset, stack_sets,
                       training_set, write_training_set)
from .labels import (EnergyPlanes, Segments, dot_pairs, transition_masks,
                     transition_segments, triple_points)
from .lattices import lattice_shape, layouts, register_lattice, unregister_lattice
from .loaders import TorchTrainingSet
from .samplers import (PLATFORMS, ArraySampler, ArtefactSampler, NoiseSampler, ScanSampler,
                       SensorSampler, TrainingMixture, TrainingSample, TrainingSettings,
                       neighbour_pairs, platform_settings, sample_seed, training_sample)
from .stores import PartialTrainingSetWarning, open_training_set
from .visibility import Visibility, VisibilitySettings, visibility_labels

__all__ = [
    "PLATFORMS", "ArraySampler", "ArtefactSampler", "EnergyPlanes", "NoiseSampler",
    "PartialTrainingSetWarning",
    "ScanSampler", "Segments", "SensorSampler", "SetLayout", "TorchTrainingSet",
    "TrainingMixture", "TrainingSample", "TrainingSettings", "Visibility", "VisibilitySettings",
    "dot_pairs", "lattice_shape", "layouts", "lazy_training_set",
    "lazy_voltages", "local_cluster", "mixture_layout", "neighbour_pairs", "open_training_set",
    "plan_local_cluster", "platform_settings", "register_lattice", "sample_seed",
    "samples_dataset", "solve_block", "solve_blocks",
    "stack_sets", "training_sample", "training_set", "transition_masks",
    "transition_segments", "triple_points", "unregister_lattice", "visibility_labels",
    "write_training_set",
]
