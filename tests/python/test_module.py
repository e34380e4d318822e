"""The Python module quilloran against qln: the same bytes and pixels, strides, settings, errors.

Run by Debian's python3 with PYTHONPATH holding the built module and QLN the qln executable."""
import math
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from png_files import read_rows, write_rows  # noqa: E402

import quilloran  # noqa: E402

QLN = os.environ["QLN"]

# Small pictures draw the encoder's warning about depths; it is checked on its own below.
pytestmark = pytest.mark.filterwarnings("ignore:Reduce maximum number of quadtree partitions")


def natural(height, width, seed):
    """Smooth shading, an edge and some noise, like a photograph's."""
    y, x = np.mgrid[0:height, 0:width]
    shade = 110 + 60 * np.sin(x * 0.08 + seed) * np.cos(y * 0.05) + 50 * ((x * 3 + y * 2) % 97 < 40)
    noise = np.random.default_rng(seed).integers(-4, 5, (height, width))
    return np.clip(shade + noise, 0, 255).astype(np.uint8)


@pytest.fixture(scope="module")
def work():
    with tempfile.TemporaryDirectory() as folder:
        yield folder


def qln(*args):
    done = subprocess.run([QLN, *args], capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return done


def qln_encode(work, pixels, *flags):
    source = os.path.join(work, "in.png")
    target = os.path.join(work, "out.qln")
    write_rows(source, pixels.tolist())
    qln("encode", "-q", source, target, *flags)
    with open(target, "rb") as f:
        return f.read()


def qln_decode(work, data, *flags):
    source = os.path.join(work, "in.qln")
    target = os.path.join(work, "out.png")
    with open(source, "wb") as f:
        f.write(data)
    qln("decode", "-q", source, target, *flags)
    return np.array(read_rows(target)[4], dtype=np.uint8)


# (height, width, settings as keywords, the same settings as qln flags)
ENCODE_CASES = [
    (64, 64, {}, []),
    (70, 97, {}, []),
    (80, 128, {"min_depth": 2, "max_depth": 7, "domain_step": 2, "step_type": 1, "domain_type": 1},
     ["--min-depth", "2", "--max-depth", "7", "--domain-step", "2", "--step-type", "1",
      "--domain-type", "1"]),
    (90, 50, {"tolerance": 3.5, "only_positive": True, "subclass_search": 1,
              "fullclass_search": True, "domain_type": 2, "threads": 2},
     ["--tolerance", "3.5", "--only-positive", "--subclass-search", "--fullclass-search",
      "--domain-type", "2", "--threads", "2"]),
]


@pytest.mark.parametrize("height,width,settings,flags", ENCODE_CASES)
def test_encode_gives_qlns_bytes_and_decode_its_pixels(work, height, width, settings, flags):
    pixels = natural(height, width, width)
    data = quilloran.encode(pixels, **settings)
    assert isinstance(data, bytes)
    assert data == qln_encode(work, pixels, *flags)
    for scale, iterations in ((1, 10), (2, 10), (1, 3), (4, 1)):
        decoded = quilloran.decode(data, scale=scale, iterations=iterations)
        assert decoded.dtype == np.uint8 and decoded.shape == (height * scale, width * scale)
        np.testing.assert_array_equal(
            decoded, qln_decode(work, data, "--scale", str(scale), "--iterations", str(iterations)))


def test_any_strides_give_the_bytes_of_the_same_pixels():
    pixels = natural(72, 80, 3)
    expected = quilloran.encode(pixels)
    wide = np.zeros((72 * 2, 80 * 3), dtype=np.uint8)
    wide[::2, ::3] = pixels
    views = {
        "columns step 3, rows step 2": wide[::2, ::3],
        "Fortran order": np.asfortranarray(pixels),
        "rows backwards": pixels[::-1][::-1],
        "flipped twice": np.flip(np.flip(pixels, 0), 1)[::-1, ::-1],
        "read-only": np.frombuffer(pixels.tobytes(), dtype=np.uint8).reshape(72, 80),
        "inside a larger array": np.pad(pixels, ((3, 5), (7, 2)))[3:75, 7:87],
    }
    for name, view in views.items():
        np.testing.assert_array_equal(view, pixels)
        assert quilloran.encode(view) == expected, name


def test_pictures_other_than_2d_uint8_are_refused_clearly():
    grey = natural(64, 64, 1)
    with pytest.raises(ValueError, match=r"2-D array of grey levels.*shape \(64, 64, 3\).*colour"):
        quilloran.encode(np.stack([grey] * 3, axis=2))
    with pytest.raises(ValueError, match=r"shape \(4096,\)"):
        quilloran.encode(grey.reshape(-1))
    with pytest.raises(TypeError, match="uint8"):
        quilloran.encode(grey.astype(np.float64))
    with pytest.raises(TypeError, match="numpy array"):
        quilloran.encode(grey.tolist())
    with pytest.raises(ValueError, match="20 x 40 pixels; with these settings its smaller side"):
        quilloran.encode(natural(40, 20, 1))


@pytest.mark.parametrize("settings,message", [
    ({"max_depth": 16}, "max_depth may be 1 to 15"),
    ({"min_depth": 0}, "min_depth may be"),
    ({"domain_type": 4}, "domain_type may be 0 to 3"),
    ({"tolerance": -1}, "tolerance may be"),
    ({"max_depth": "7"}, "max_depth must be an integer"),
    ({"max_depth": 7.0}, "max_depth must be an integer"),
    ({"only_positive": 2}, "only_positive must be True or False"),
    ({"tolerance": "x"}, "tolerance must be a number"),
    ({"threads": 2 ** 40}, "threads is out of range"),
])
def test_a_bad_setting_raises_value_error_naming_it(settings, message):
    with pytest.raises(ValueError, match=message):
        quilloran.encode(natural(64, 64, 2), **settings)


def test_an_unknown_setting_is_a_type_error():
    with pytest.raises(TypeError, match="max_dept"):
        quilloran.encode(natural(64, 64, 2), max_dept=7)


# (keywords of the quality mode, the same as qln flags)
QUALITY_CASES = [
    ({"target_size": 800}, ["--target-size", "800"]),
    ({"target_ratio": 7.5, "threads": 1}, ["--target-ratio", "7.5", "--threads", "1"]),
    ({"target_psnr": 30.5}, ["--target-psnr", "30.5"]),
]


@pytest.mark.parametrize("keywords,flags", QUALITY_CASES)
def test_quality_targets_give_qlns_file_and_are_met(work, keywords, flags):
    pixels = natural(60, 84, 5)
    given = dict(keywords)
    data = quilloran.encode(pixels, **keywords)
    assert keywords == given
    assert data == qln_encode(work, pixels, *flags)
    if "target_size" in keywords:
        assert len(data) <= keywords["target_size"]
    if "target_ratio" in keywords:
        assert len(data) <= 60 * 84 / keywords["target_ratio"]
    if "target_psnr" in keywords:
        assert quilloran.psnr(pixels, quilloran.decode(data)) >= keywords["target_psnr"]


@pytest.mark.parametrize("keywords,message", [
    ({"target_size": 0}, "target_size may be 1 byte or more"),
    ({"target_size": 700.5}, "target_size must be an integer"),
    ({"target_size": 2 ** 70}, "target_size is out of range"),
    ({"target_ratio": -3}, "target_ratio may be a number above 0"),
    ({"target_psnr": float("nan")}, "target_psnr may be a number of decibels above 0"),
    ({"target_psnr": "30"}, "target_psnr must be a number"),
    ({"target_size": 700, "target_psnr": 30}, "target_size and target_psnr cannot be used together"),
    ({"target_size": 700, "max_depth": 5},
     "target_size chooses every setting itself, so max_depth cannot be given with it"),
    ({"target_psnr": 30, "threads": -1}, "threads may be 0 to 1024"),
    ({"target_size": 12}, "No setting fits the picture in 12 bytes: the smallest file is [0-9]+ bytes$"),
    ({"target_psnr": 90}, "No setting reaches 90.00 dB: the best this encoder can do is"),
])
def test_quality_targets_that_cannot_be_taken_or_met_raise_value_error(keywords, message):
    with pytest.raises(ValueError, match=message):
        quilloran.encode(natural(48, 64, 6), **keywords)


def test_damaged_streams_and_bad_decode_choices_raise_value_error_with_the_reason():
    data = quilloran.encode(natural(64, 64, 4))
    cases = [
        (data[:len(data) // 2], {}, "not a valid compressed picture: the file ends before the last "
                                    "block of the picture"),
        (b"", {}, "ends inside its header after 0 bytes"),
        (b"\x89PNG\r\n\x1a\n" + bytes(20), {}, "not a .qln file: it is a PNG picture"),
        (data, {"scale": 3}, "scale may be 1, 2, 4 or 8"),
        (data, {"iterations": 0}, "iterations may be 1 to 100"),
        (data, {"iterations": 101}, "iterations may be 1 to 100"),
        (data, {"reduce": 3}, "reduce may be 1, 2, 4 or 8"),
        (data, {"reduce": 0}, "reduce may be 1, 2, 4 or 8"),
        (data, {"reduce": 2, "scale": 2}, "reduce may be 1 when the scale is not 1"),
    ]
    for stream, options, message in cases:
        with pytest.raises(ValueError, match=message):
            quilloran.decode(stream, **options)
    assert quilloran.decode(bytearray(data)).shape == (64, 64)
    assert quilloran.decode(memoryview(data)).shape == (64, 64)


def shrunk_by_area(pixels, factor):
    """Each factor x factor square (cut by the right and bottom edges) as its rounded mean."""
    height, width = pixels.shape
    rows, columns = np.arange(height) // factor, np.arange(width) // factor
    sums = np.zeros((-(-height // factor), -(-width // factor)))
    counts = np.zeros_like(sums)
    np.add.at(sums, (rows[:, None], columns[None, :]), pixels)
    np.add.at(counts, (rows[:, None], columns[None, :]), 1)
    return np.floor(sums / counts + 0.5).astype(np.uint8)


# (height, width, settings): sizes whose coverings have squares of 1 to 4 pixels
# along their edges and grids whose domains lie between coarse pixels (format 1),
# blocks of 2 and 4 pixels and pictures smaller than the factor (format 2).
REDUCE_CASES = [
    (64, 64, {}),
    (33, 70, {}),
    (61, 45, {"min_depth": 2, "max_depth": 5, "domain_type": 2, "step_type": 1}),
    (100, 37, {"min_depth": 2, "max_depth": 6, "domain_step": 2, "step_type": 1, "domain_type": 1}),
    (33, 257, {"format": 2}),
    (120, 160, {"format": 2, "effort": 3}),
    (3, 1000, {"format": 2}),
    (3, 5, {"format": 2}),
]


@pytest.mark.parametrize("height,width,settings", REDUCE_CASES)
def test_reduced_decodes_are_close_to_the_full_decode_shrunk_by_area(work, height, width, settings):
    # A reduced decode is not the full one shrunk: domains between coarse pixels
    # are interpolated and blocks below the factor shrunk by their means, and the
    # iterations carry the difference on. Measured on these pictures: 38 to 51 dB;
    # rounding domains down to the coarse grid instead of interpolating falls to
    # 31 dB on the format-1 grids above, below the 36 dB asked here.
    data = quilloran.encode(natural(height, width, 3), **settings)
    full = quilloran.decode(data)
    for factor in (2, 4, 8):
        reduced = quilloran.decode(data, reduce=factor)
        assert reduced.shape == (-(-height // factor), -(-width // factor))
        assert quilloran.psnr(reduced, shrunk_by_area(full, factor)) > 36, factor
    # qln decode --reduce gives the same pixels.
    assert np.array_equal(qln_decode(work, data, "--reduce", "4"), quilloran.decode(data, reduce=4))


def test_info_gives_the_header_and_the_size():
    data = quilloran.encode(natural(96, 128, 5), min_depth=3, domain_step=2, domain_type=1)
    assert quilloran.info(data) == {
        "width": 128, "height": 96, "min_depth": 3, "max_depth": 6, "domain_step": 2,
        "step_type": 0, "domain_type": 1, "file_bytes": len(data), "pixels": 128 * 96,
        "ratio": 128 * 96 / len(data)}
    with pytest.raises(ValueError, match="not a .qln file: it is a PNG picture"):
        quilloran.info(b"\x89PNG\r\n\x1a\n" + bytes(20))


@pytest.mark.parametrize("keywords,flags", [
    ({"format": 2, "effort": 1}, ["--format", "2", "--effort", "1"]),
    ({"format": 2, "effort": 1, "target_size": 700, "threads": 1},
     ["--format", "2", "--effort", "1", "--target-size", "700", "--threads", "1"]),
])
def test_format_2_round_trip_gives_qlns_bytes_and_pixels(work, keywords, flags):
    pixels = natural(50, 70, 4)
    data = quilloran.encode(pixels, **keywords)
    assert data[:9] == b"\x00QLN\r\n\x1a\n\x02"
    assert data == qln_encode(work, pixels, *flags)
    if "target_size" in keywords:
        assert len(data) <= keywords["target_size"]
    decoded = quilloran.decode(data)
    assert decoded.shape == (50, 70)
    assert quilloran.psnr(pixels, decoded) > 27
    np.testing.assert_array_equal(decoded, qln_decode(work, data))
    zoomed = quilloran.decode(data, scale=2, iterations=5)
    assert zoomed.shape == (100, 140)
    np.testing.assert_array_equal(zoomed, qln_decode(work, data, "--scale", "2", "--iterations", "5"))
    info = quilloran.info(data)
    assert {key: info[key] for key in ("format", "width", "height", "file_bytes", "pixels")} == {
        "format": 2, "width": 70, "height": 50, "file_bytes": len(data), "pixels": 3500}
    assert info["ratio"] == 3500 / len(data)
    assert (info["largest_block"], info["smallest_block"]) == (1 << (data[13] >> 4), 1 << (data[13] & 15))
    assert (info["mean_step"], info["scale_bits"], info["filter"]) == (data[14], data[15], data[16])
    assert "min_depth" not in info


@pytest.mark.parametrize("keywords,message", [
    ({"format": 2, "max_depth": 8}, "max_depth applies to format 1 only"),
    ({"format": 2, "only_positive": True}, "only_positive applies to format 1 only"),
    ({"effort": 4}, "effort applies to format 2 only"),
    ({"format": 2, "effort": 0}, "effort may be 1 to 9"),
    ({"format": 3}, "format may be 1 or 2"),
    ({"format": "2"}, "format must be an integer"),
    ({"format": 2, "target_psnr": 99}, "No setting reaches 99.00 dB"),
    ({"format": 2, "target_size": 700, "max_depth": 5},
     "target_size chooses every setting itself, so max_depth cannot be given with it"),
])
def test_format_2_settings_it_cannot_take_raise_value_error(keywords, message):
    with pytest.raises(ValueError, match=message):
        quilloran.encode(natural(40, 40, 2), **keywords)


def test_a_damaged_format_2_stream_raises_value_error_with_the_reason():
    data = bytearray(quilloran.encode(natural(40, 40, 2), format=2, effort=1))
    data[len(data) // 2] ^= 0x20
    with pytest.raises(ValueError, match=r"not a valid compressed picture: its checksum does not "
                       r"match \(the file is damaged\)"):
        quilloran.decode(data)


def gaussian_ssim(a, b):
    """The single-scale SSIM written out: 11 x 11 Gaussian weights, sigma 1.5, over every
    window inside the picture."""
    a = a.astype(np.float64)
    b = b.astype(np.float64)
    k = np.exp(-((np.arange(11) - 5) ** 2) / (2 * 1.5 ** 2))
    w = np.outer(k, k)
    w /= w.sum()
    windows = np.lib.stride_tricks.sliding_window_view
    def mean(x):
        return np.einsum("ijkl,kl->ij", windows(x, (11, 11)), w)
    ma, mb = mean(a), mean(b)
    va = mean(a * a) - ma * ma
    vb = mean(b * b) - mb * mb
    cov = mean(a * b) - ma * mb
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    s = ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2))
    return s.mean()


def test_psnr_and_ssim_agree_with_an_independent_computation():
    original = natural(60, 70, 6)
    decoded = quilloran.decode(quilloran.encode(original))
    mse = np.mean((original.astype(np.float64) - decoded) ** 2)
    assert quilloran.psnr(original, decoded) == pytest.approx(10 * math.log10(255 ** 2 / mse))
    assert quilloran.ssim(original, decoded) == pytest.approx(gaussian_ssim(original, decoded),
                                                              abs=1e-9)
    assert quilloran.psnr(original, original) == math.inf
    assert quilloran.ssim(original, original) == 1.0
    with pytest.raises(ValueError, match="the pictures are 70 x 60 and 60 x 70 pixels"):
        quilloran.psnr(original, original.T.copy())
    with pytest.raises(ValueError, match="SSIM needs pictures of at least 11 x 11"):
        quilloran.ssim(original[:10, :10], original[:10, :10])


def test_calls_on_several_threads_give_the_same_results():
    pictures = [natural(96, 96, seed) for seed in range(4)]
    expected = [quilloran.encode(p, threads=1) for p in pictures]
    results = [None] * 8
    def run(i):
        data = quilloran.encode(pictures[i % 4], threads=1)
        results[i] = (data, quilloran.decode(data, scale=2))
    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (data, decoded) in enumerate(results):
        assert data == expected[i % 4]
        np.testing.assert_array_equal(decoded, quilloran.decode(expected[i % 4], scale=2))


def test_the_encoders_warnings_are_python_warnings():
    with pytest.warns(RuntimeWarning, match="Reduce maximum number of quadtree partitions"):
        quilloran.encode(natural(32, 32, 7))


def test_other_python_threads_run_while_the_codec_works():
    # A zoomed decode of 16 million pixels takes a good part of a second; a
    # thread that held the interpreter lock meanwhile would stop the loop
    # below for all of it.
    data = quilloran.encode(natural(1024, 1024, 8), threads=1)
    span = {}
    def work():
        span["start"] = time.monotonic()
        quilloran.decode(data, scale=4)
        span["end"] = time.monotonic()
    worker = threading.Thread(target=work)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.monotonic())
        time.sleep(0.001)
    worker.join()
    during = [t for t in ticks if span["start"] <= t <= span["end"]]
    assert len(during) >= 2
    longest_pause = max(b - a for a, b in zip(during, during[1:]))
    assert longest_pause < (span["end"] - span["start"]) / 2


def test_luma_gives_the_grey_levels_qln_reads_from_8_bit_samples():
    rng = np.random.default_rng(12)
    colours = rng.integers(0, 256, (20, 30, 4), dtype=np.uint8)
    exact = (colours[..., :3].astype(np.int64) @ np.array([299, 587, 114]) + 500) // 1000
    for pixels, expected in [
        (colours, exact),                                   # RGBA: alpha ignored
        (colours[..., :3], exact),                          # RGB
        (np.ascontiguousarray(colours[..., :3]), exact),
        (colours[::-2, ::3, 2::-1], (colours[::-2, ::3, 2::-1].astype(np.int64)
                                     @ np.array([299, 587, 114]) + 500) // 1000),  # BGR, strided
        (colours[..., :2], colours[..., 0]),                # grey and alpha
        (colours[..., 1], colours[..., 1]),                 # grey
    ]:
        grey = quilloran.luma(pixels)
        assert grey.dtype == np.uint8 and grey.shape == pixels.shape[:2]
        np.testing.assert_array_equal(grey, expected)
    # 0.299, 28.5 (a half, rounded up) and 255.
    assert quilloran.luma(np.array([[[1, 0, 0], [0, 0, 250], [255, 255, 255]]], np.uint8)).tolist() \
        == [[0, 29, 255]]
    for pixels, error in [
        (colours.astype(np.float32), TypeError),
        ([[1, 2]], TypeError),
        (np.zeros((2, 2, 5), np.uint8), ValueError),
        (np.zeros((4,), np.uint8), ValueError),
        (np.zeros((2, 2, 0), np.uint8), ValueError),
    ]:
        with pytest.raises(error):
            quilloran.luma(pixels)
