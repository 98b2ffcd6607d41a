# Type stubs of the measurement's compiled part (src/signal_module).
import numpy as np
from numpy.typing import NDArray

def standard_normal(count: int, seed: tuple[int, int, int, int], single: bool,
                    /) -> NDArray[np.float32] | NDArray[np.float64]: ...
