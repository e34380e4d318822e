"""bench/peer_table.py's searches, summary and PSNR, with fake encoders."""
import math
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import peer_table  # noqa: E402


class HighestFittingTest(unittest.TestCase):
    # Sizes by setting 1..10, growing, with plateaus as a JPEG quality gives.
    SIZES = [100, 120, 120, 150, 200, 200, 200, 260, 300, 400]

    def test_the_highest_setting_within_the_limit(self):
        for limit in (99, 100, 119, 120, 149, 199, 200, 259, 399, 400, 10_000):
            with self.subTest(limit=limit):
                fitting = [q for q in range(1, 11) if self.SIZES[q - 1] <= limit]
                expected = max(fitting) if fitting else None
                found = peer_table.highest_fitting(1, 10, lambda q: self.SIZES[q - 1], limit)
                self.assertEqual(found, expected)

    def test_a_setting_is_tried_at_most_a_logarithmic_number_of_times(self):
        tried = []
        peer_table.highest_fitting(1, 100, lambda q: tried.append(q) or q * 10, 555)
        self.assertLessEqual(len(tried), 7)


class ShrinkUntilFitsTest(unittest.TestCase):
    def encoder(self, size_for, tried):
        def encode(target):
            tried.append(target)
            return size_for(target), 0.25
        return encode

    def test_the_first_target_that_fits_is_kept(self):
        cases = [
            # what the fake encoder writes for a target, the limit
            ("fits at once", lambda t: t - 3, 1000),
            ("constant overshoot", lambda t: t + 37, 1000),
            ("overshoot by a share", lambda t: math.ceil(t * 1.03), 1000),
            ("overshoot of one byte", lambda t: t + 1, 1000),
        ]
        for label, size_for, limit in cases:
            with self.subTest(label):
                tried = []
                target, size, seconds = peer_table.shrink_until_fits(
                    self.encoder(size_for, tried), limit)
                self.assertEqual(tried[0], limit)
                self.assertEqual(target, tried[-1])
                self.assertEqual(size, size_for(target))
                self.assertLessEqual(size, limit)
                self.assertTrue(all(size_for(t) > limit for t in tried[:-1]))
                self.assertEqual(tried, sorted(tried, reverse=True))
                self.assertEqual(seconds, 0.25)

    def test_an_encoder_that_never_fits_gives_none(self):
        tried = []
        self.assertIsNone(peer_table.shrink_until_fits(self.encoder(lambda t: 5000, tried), 1000))
        self.assertLessEqual(len(tried), peer_table.MAX_RETRIES)


class SummaryTest(unittest.TestCase):
    def test_medians_and_wins_skip_missing_cells(self):
        def scores(qln, jpeg, webp, j2k):
            return {"v": qln, "JPEG": jpeg, "WebP": webp, "JPEG 2000": j2k}

        rows = [
            ("a", 0.5, scores(30.0, 29.0, 31.0, 32.0)),
            ("b", 0.5, scores(28.0, 28.0, None, 30.0)),
            ("c", 0.5, scores(None, 20.0, 20.0, 20.0)),
            ("d", 0.5, scores(25.0, 26.0, 27.0, 26.0)),
            ("a", 0.25, scores(20.0, None, 21.0, 22.0)),
        ]
        lines = {bpp: (medians, wins) for bpp, _, medians, wins in peer_table.summary(rows, ["v"])}
        medians, wins = lines[0.5]
        self.assertEqual(medians, {"JPEG": 0.0, "WebP": -1.5, "JPEG 2000": -2.0})
        self.assertEqual(wins, (2, 3))
        medians, wins = lines[0.25]
        self.assertEqual(medians, {"JPEG": None, "WebP": -1.0, "JPEG 2000": -2.0})
        self.assertEqual(wins, (0, 0))


class PsnrTest(unittest.TestCase):
    def test_known_errors(self):
        original = np.arange(256, dtype=np.uint8).reshape(16, 16)
        off_by_one = original.copy()
        off_by_one[original < 255] += 1
        off_by_one[original == 255] -= 1
        self.assertEqual(peer_table.psnr(original, original), math.inf)
        self.assertAlmostEqual(peer_table.psnr(original, off_by_one), 10 * math.log10(255 ** 2))
        black = np.zeros_like(original)
        expected = 10 * math.log10(255 ** 2 / np.mean(original.astype(float) ** 2))
        self.assertAlmostEqual(peer_table.psnr(original, black), expected)
        with self.assertRaises(ValueError):
            peer_table.psnr(original, original[:8])


if __name__ == "__main__":
    unittest.main()
