# Type stubs of the compiled thermal expectations (src/thermal_module).
from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

THERMAL_CUTOFF_KT: float
COUPLING_CUTOFF_T: float
MAX_CONFIGURATIONS: int

class ConfigurationLimit(ValueError): ...

def expectations(ground: NDArray[np.float64], continuous: NDArray[np.float64],
                 energies: NDArray[np.float64], couplings: NDArray[np.float64], kt_mev: float,
                 closed: Sequence[bool], floor: Sequence[bool], /) -> NDArray[np.float64]: ...
