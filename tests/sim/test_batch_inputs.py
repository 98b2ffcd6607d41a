"""Wrong settings of block-wise solving are refused where they enter, with
the parameter, its value and what is wrong."""

from __future__ import annotations

import numpy as np
import pytest

import velmora_sim as vs
from velmora_sim.training import batches
from sim_support import double_dot

V_G = np.zeros((4, 2))
C_GD = np.eye(2)
DEVICE = double_dot()


@pytest.mark.parametrize("call, message", [
    (lambda: batches.solve_blocks(V_G, C_GD, C_GD, 0.5, block_rows=0),
     "solve_blocks: block_rows = 0; it must be a whole number, at least 1"),
    (lambda: batches.solve_blocks(V_G, C_GD, C_GD, 0.5, block_rows=2.5),
     "solve_blocks: block_rows = 2.5; it must be a whole number, at least 1"),
    (lambda: batches.lazy_voltages(vs.Scan(DEVICE, vs.gate_axis(DEVICE, "P1", 0, 1, 4)), -3),
     "lazy_voltages: block_rows = -3; it must be a whole number, at least 1"),
])
def test_wrong_settings_are_refused_with_their_message(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message
