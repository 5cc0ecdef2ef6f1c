#!/usr/bin/env python3
"""Writes the example dataset: two classes that no straight line separates.

A point of the square [-1.5, 1.5]^2 is labelled +1 inside the ring between
radii 0.5 and 1.0 and -1 elsewhere; 3 percent of the labels are flipped.
The files are shipped; this script only documents how they were made.
"""
import random


def write(name, n, rng):
    with open(name, "w") as out:
        for _ in range(n):
            x, y = rng.uniform(-1.5, 1.5), rng.uniform(-1.5, 1.5)
            r2 = x * x + y * y
            label = 1 if 0.25 <= r2 <= 1.0 else -1
            if rng.random() < 0.03:
                label = -label
            out.write(f"{label:+d} 1:{x:.4f} 2:{y:.4f}\n")


rng = random.Random(2026)
write("train.txt", 600, rng)
write("test.txt", 300, rng)
