"""Virtual gates of a quadruple dot: the same cells along real and along virtual plungers
======================================================================================

Left: the quadruple dot of device_models.py swept along its real plungers
P2 and P3 around the centre of the configuration (3, 3, 3, 3). Each plunger
also reaches the neighbouring dots, so the lines of D2 and D3 are tilted and
the lines of the outer dots D1 and D4 cut across the picture. Right: the
same region along the virtual plungers vP2 and vP3, built from the lever-arm
matrix: vP2 moves only D2's electrochemical potential and vP3 only D3's,
so D2's lines are vertical, D3's horizontal, and D1 and D4 change only
where their neighbours' charges push them (by the mutual charging
energy). Configurations are labelled (N1, N2, N3, N4).

Run it from the repository's root::

    python examples/virtual_gates.py [--output virtual_gates.png] [--resolution 300]
"""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # render to a file; no display needed

import matplotlib.pyplot as plt  # noqa: E402

import velmora_sim as vs  # noqa: E402
from device_models import quadruple_dot_with_sensor  # noqa: E402
from velmora_sim.plotting import draw_occupations  # noqa: E402


def diagrams(resolution: int) -> tuple[vs.ChargeDiagram, vs.ChargeDiagram]:
    """(along P2 and P3, along vP2 and vP3), both around the same point."""
    device = quadruple_dot_with_sensor()
    centre = vs.operating_point(device, [3, 3, 3, 3], around={"SG": 40.0})
    # Real plungers in absolute voltages: swept gates at 0 in the operating point.
    p2, p3 = centre["P2"], centre["P3"]
    real = vs.Scan(device, vs.gate_axis(device, "P2", p2 - 40.0, p2 + 40.0, resolution),
                   vs.gate_axis(device, "P3", p3 - 40.0, p3 + 40.0, resolution),
                   around={**centre, "P2": 0.0, "P3": 0.0})
    virtual = vs.Scan(device, vs.virtual_axis(device, "D2", -40.0, 40.0, resolution),
                      vs.virtual_axis(device, "D3", -40.0, 40.0, resolution), around=centre)
    return vs.solve(real), vs.solve(virtual)


def render(real: vs.ChargeDiagram, virtual: vs.ChargeDiagram, output: Path) -> None:
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 6.4), layout="constrained")
    draw_occupations(left, real, title="real plungers P2, P3")
    draw_occupations(right, virtual, title="virtual plungers vP2, vP3 (0 at the centre of 3,3,3,3)")
    fig.savefig(output, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> tuple[vs.ChargeDiagram, vs.ChargeDiagram]:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--output", type=Path, default=Path("virtual_gates.png"),
                        help="PNG file to write (default: %(default)s)")
    parser.add_argument("--resolution", type=int, default=300,
                        help="points along each axis (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.resolution < 2:
        parser.error("--resolution must be at least 2")
    real, virtual = diagrams(args.resolution)
    render(real, virtual, args.output)
    print(f"wrote {args.output}")
    return real, virtual


if __name__ == "__main__":
    main()
