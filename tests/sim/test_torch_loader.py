"""The PyTorch dataset over a stored set: each item the stored sample as
tensors, every sample once through a DataLoader with worker processes, on
Zarr and NetCDF, and a small model trained on it for an epoch."""

from __future__ import annotations

import numpy as np
import pytest

torch = pytest.importorskip("torch")
xr = pytest.importorskip("xarray")

from velmora_sim.training import datasets, loaders, samplers, stores  # noqa: E402

SETTINGS = samplers.TrainingSettings(array=samplers.ArraySampler(n_dots=3, n_sensors=2),
                                     scan=samplers.ScanSampler(resolution=12))
SEEDS = list(range(20, 28))


@pytest.fixture(scope="module", params=[".zarr", ".nc"])
def stored(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("loader") / f"set{request.param}"
    return datasets.write_training_set(path, SETTINGS, SEEDS, block=4, progress=False)


def test_an_item_is_the_stored_sample_as_tensors(stored):
    items = loaders.TorchTrainingSet(stored, parameters=["charging_energy", "swept_dot"])
    assert len(items) == 8
    assert items.channels == ("lead_transition D1", "lead_transition D2", "lead_transition D3",
                              "interdot_transition D1-D2", "interdot_transition D1-D3",
                              "interdot_transition D2-D3")
    with stores.open_training_set(stored) as data:
        for i in (0, 5, -1):
            item, sample = items[i], data.isel(sample=i)
            assert item["image"].dtype == torch.float32 and item["image"].shape == (2, 12, 12)
            np.testing.assert_array_equal(item["image"].numpy(), sample["signal"].values)
            assert item["masks"].dtype == torch.bool
            np.testing.assert_array_equal(item["masks"].numpy(), np.concatenate(
                [sample["lead_transition"].values, sample["interdot_transition"].values]))
            np.testing.assert_array_equal(item["parameters"]["charging_energy"].numpy(),
                                          sample["charging_energy"].values)
            assert item["parameters"]["swept_dot"].tolist() == sample["swept_dot"].values.tolist()
            assert int(item["seed"]) == int(sample["seed"])
    with pytest.raises(IndexError, match="index = 8; the set holds 8 samples"):
        items[8]


def test_workers_read_every_sample_once(stored):
    loader = torch.utils.data.DataLoader(loaders.TorchTrainingSet(stored), batch_size=3,
                                         num_workers=2, shuffle=True,
                                         generator=torch.Generator().manual_seed(0))
    seeds, images = [], {}
    for batch in loader:
        assert batch["image"].shape[1:] == (2, 12, 12) and batch["masks"].shape[1:] == (6, 12, 12)
        for seed, image in zip(batch["seed"].tolist(), batch["image"]):
            seeds.append(seed)
            images[seed] = image.numpy()
    assert sorted(seeds) == SEEDS
    with stores.open_training_set(stored) as data:
        for k, seed in enumerate(SEEDS):
            np.testing.assert_array_equal(images[seed], data["signal"].values[k])


def test_a_small_model_trains_for_an_epoch(stored):
    torch.manual_seed(0)
    items = loaders.TorchTrainingSet(stored)
    loader = torch.utils.data.DataLoader(items, batch_size=2, shuffle=True, num_workers=2)
    model = torch.nn.Sequential(torch.nn.Conv2d(2, 8, 3, padding=1), torch.nn.ReLU(),
                                torch.nn.Conv2d(8, len(items.channels), 1))
    optimiser = torch.optim.Adam(model.parameters(), lr=0.05)
    loss_of = torch.nn.BCEWithLogitsLoss()

    def loss_over_the_set():
        with torch.no_grad():
            return sum(float(loss_of(model(b["image"]), b["masks"].float())) for b in loader)

    before = loss_over_the_set()
    for batch in loader:
        optimiser.zero_grad()
        loss = loss_of(model(batch["image"]), batch["masks"].float())
        loss.backward()
        optimiser.step()
    assert loss_over_the_set() < 0.8 * before


def test_unknown_variables_are_refused(stored):
    with pytest.raises(ValueError) as refused:
        loaders.TorchTrainingSet(stored, parameters=["charging_energy", "mass"])
    assert str(refused.value) == ("TorchTrainingSet: parameters = ('charging_energy', 'mass'); "
                                  "the set has no variable 'mass' along sample")
