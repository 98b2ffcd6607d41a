"""
From a device to a trained model
================================

A double dot with a charge sensor, described by what one measures on it; its
charge stability diagram, first as velmora's ground states, then as the
sensor reads it through noise; then a training set of random devices
measured the same way, and a small model trained on it to find the charge
transitions in a measured diagram. It needs the ``examples``
extra (:doc:`../install`).
"""

# %%
# The device
# ----------
#
# Two dots, D1 and D2, under plungers P1 and P2, and a sensing dot S under
# its own gate SG. ``Device.from_energies`` takes what is measured: the
# charging energies in meV (each dot's own on the diagonal, the mutual ones
# off it) and the lever arms, how many meV each gate moves each dot per mV.
# Every quantity with a unit carries it in its name (``charging_energies_mev``,
# ``temperature_k``); gate voltages are in mV throughout.

import matplotlib.pyplot as plt
import numpy as np

import velmora_sim as vs
from velmora_sim.plotting import draw_occupations, draw_signal

device = vs.Device.from_energies(
    ["D1", "D2"], ["P1", "P2", "SG"], sensors=["S"],
    charging_energies_mev=[[3.0, 0.6, 0.12], [0.6, 3.2, 0.2], [0.12, 0.2, 2.0]],
    lever_arms=[[0.10, 0.03, 0.007], [0.03, 0.09, 0.01], [0.005, 0.01, 0.09]],
    name="tutorial double dot")
print(device.c_dd_inv.round(3))  # velmora's charging-energy matrix of the two dots, meV

# %%
# A scan and its ground states
# ----------------------------
#
# ``operating_point`` sets the plungers so that the gates induce three
# electrons on each dot; the scan sweeps the virtual plungers of D1 and D2
# (each moves its own dot alone) 40 mV either way around it. ``solve`` gives
# the ground state at every point, a ``ChargeDiagram``.

centre = vs.operating_point(device, {"D1": 3, "D2": 3}, around={"SG": 40.0})
scan = vs.Scan(device, vs.virtual_axis(device, "D1", -40, 40, 120),
               vs.virtual_axis(device, "D2", -40, 40, 120), around=centre)
diagram = vs.solve(scan)
print(diagram.occupations.shape, "electrons on D1 from", diagram.occupations[..., 0].min(),
      "to", diagram.occupations[..., 0].max())

fig, ax = plt.subplots(figsize=(4.5, 4))
draw_occupations(ax, diagram, title="ground states (D1, D2)")
fig.tight_layout()

# %%
# The measured diagram
# --------------------
#
# The sensor is tuned to the steep flank of a Coulomb peak at the centre of
# the scan (``sensor_scan``), and ``measure`` runs the whole measurement from
# one seed: the ground states, then the sensor's signal with white, 1/f and
# telegraph noise on it. The same seed gives the same signal, bit for bit.

sensor = vs.Sensor("S", peak_conductance_e2h=1.0, temperature_k=0.1, tunnel_rate_hz=2e12)
sensed = vs.sensor_scan(device, vs.virtual_axis(device, "D1", -40, 40, 120),
                        vs.virtual_axis(device, "D2", -40, 40, 120), around=centre,
                        sensor=sensor)
noise = vs.Noise(white=vs.WhiteNoise(sigma_e2h=0.005), pink=vs.PinkNoise(amplitude_mev=0.001),
                 telegraph=(vs.TelegraphNoise(coupling_mev=0.02, mean_time_low_s=0.5,
                                              mean_time_high_s=0.2),))
measured = vs.measure(sensed, sensor, noise=noise, seed=1)
again = vs.measure(sensed, sensor, noise=noise, seed=1)
print("same seed, same signal:", np.array_equal(measured.signal.values, again.signal.values))

fig, ax = plt.subplots(figsize=(4.5, 4))
draw_signal(ax, measured.signal, title="sensor signal (e²/h)")
fig.tight_layout()

# %%
# A training set
# --------------
#
# ``TrainingSettings`` describes what every sample is drawn from: a random
# array (here double dots in a chain, with one sensor), a scan of the swept
# pair's virtual plungers, a random sensor on a random flank, random noise
# (here with less white noise than by default) and, by default, artefacts
# (here none: latching and jumps move the lines the sensor sees away from the
# ground states' that the labels mark, a task for a larger model). Each sample is drawn from its seed alone and carries its
# labels: ``lead`` marks where each dot exchanges an electron with its lead,
# ``interdot`` where the pair exchanges one, both from the ground states
# rather than from the noisy signal.

from velmora_sim.training import samplers  # noqa: E402

settings = samplers.TrainingSettings(
    array=samplers.ArraySampler(n_dots=2, n_sensors=1, layouts=("chain",)),
    scan=samplers.ScanSampler(resolution=48),
    noise=samplers.NoiseSampler(white_fraction=(0.002, 0.01)), artefacts=None)
samples = [samplers.training_sample(settings, seed) for seed in range(60)]
first = samples[0]
print(first.device.name, "signal", first.signals[0].values.shape,
      "lead labels", first.lead.shape, "interdot labels", first.interdot.shape)

# %%
# A model
# -------
#
# The task: mark the pixels of a measured diagram that lie on a charge
# transition (lead or interdot). A transition is a step of the signal, so
# the features of a pixel are the magnitudes of the signal's differences to
# its neighbours along both axes, each sample's scaled by its median, over a
# 3 × 3 neighbourhood. A logistic regression in NumPy (eighteen weights and
# a bias, fitted by Newton's method), trained on 50 samples and tested on the
# other 10, learns how large a step must be, and where, to be a transition.


def features(values):
    """Per pixel: |difference| to the next pixel along x and y, over a 3 × 3
    neighbourhood, scaled by the sample's median difference."""
    dx = np.abs(np.diff(values, axis=1, append=values[:, -1:]))
    dy = np.abs(np.diff(values, axis=0, append=values[-1:, :]))
    scale = np.median(np.concatenate([dx.ravel(), dy.ravel()])) + 1e-12
    padded = [np.pad(d / scale, 1, mode="edge") for d in (dx, dy)]
    ny, nx = values.shape
    shifted = [p[i:i + ny, j:j + nx] for p in padded for i in range(3) for j in range(3)]
    return np.log1p(np.stack(shifted, axis=-1)).reshape(ny * nx, -1)


def labels(sample):
    return (sample.lead.any(axis=0) | sample.interdot.any(axis=0)).ravel()


x = [features(s.signals[0].values) for s in samples]
y = [labels(s) for s in samples]
x_train, y_train = np.concatenate(x[:50]), np.concatenate(y[:50]).astype(float)
x_test, y_test = np.concatenate(x[50:]), np.concatenate(y[50:])
mean, spread = x_train.mean(axis=0), x_train.std(axis=0)


def design(features_):
    return np.column_stack([(features_ - mean) / spread, np.ones(len(features_))])


def probability(features_):
    return 1 / (1 + np.exp(-design(features_) @ weights))


a_train = design(x_train)
weights = np.zeros(a_train.shape[1])
for step in range(12):  # Newton's method on the log-likelihood, lightly regularised
    p = 1 / (1 + np.exp(-a_train @ weights))
    gradient = a_train.T @ (p - y_train) + 1e-3 * weights
    hessian = (a_train * (p * (1 - p))[:, None]).T @ a_train + 1e-3 * np.eye(len(weights))
    weights -= np.linalg.solve(hessian, gradient)

predicted = probability(x_test) > 0.5
hits = np.sum(predicted & y_test)
print(f"test pixels {y_test.size}, on a transition {y_test.mean():.1%}")
print(f"found {hits / y_test.sum():.1%} of the transition pixels; "
      f"{hits / predicted.sum():.1%} of the pixels marked are on one")

# %%
# What the model sees
# -------------------
#
# One test sample: its measured signal, the labels from its ground states
# and the pixels the model marks. A pixel-by-pixel model misses steps that
# the sensor barely sees (a dot far from it, or the sensor near the top of
# its peak) and marks noise where it looks like a step.

test = samples[55]
ny, nx = test.signals[0].values.shape
marked = probability(features(test.signals[0].values)) > 0.5
fig, axes = plt.subplots(1, 3, figsize=(9, 3.2))
for ax, image, title in zip(axes, (test.signals[0].values, labels(test).reshape(ny, nx),
                                   marked.reshape(ny, nx)),
                            ("measured", "transitions (labels)", "transitions (model)")):
    ax.imshow(image, origin="lower", cmap="viridis" if title == "measured" else "gray_r")
    ax.set_title(title)
    ax.set_xticks([])
    ax.set_yticks([])
fig.tight_layout()
