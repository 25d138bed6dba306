"""Optimizers' update rules written from the textbook, not from the native code's order of
operations: the models the optimizer tests compare with."""

import numpy as np


# The models: step(params, grads, lr) updates params (a dict of arrays) in place, written from the
# textbook rules rather than from the native code's order of operations.
def adam_model(betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0, decoupled=False):
    b1, b2 = betas
    m, v, t = {}, {}, [0]

    def update(params, grads, lr):
        t[0] += 1
        for key, p in params.items():
            g = grads[key]
            if decoupled:
                p *= 1 - lr * weight_decay
            else:
                g = g + weight_decay * p
            m[key] = b1 * m.get(key, 0.0) + (1 - b1) * g
            v[key] = b2 * v.get(key, 0.0) + (1 - b2) * g * g
            m_hat = m[key] / (1 - b1 ** t[0])
            v_hat = v[key] / (1 - b2 ** t[0])
            p -= lr * m_hat / (np.sqrt(v_hat) + eps)

    return update


def rmsprop_model(alpha=0.99, eps=1e-8, weight_decay=0.0, momentum=0.0):
    square, buf = {}, {}

    def update(params, grads, lr):
        for key, p in params.items():
            g = grads[key] + weight_decay * p
            square[key] = alpha * square.get(key, 0.0) + (1 - alpha) * g * g
            scaled = g / (np.sqrt(square[key]) + eps)
            if momentum:
                buf[key] = momentum * buf.get(key, 0.0) + scaled
                scaled = buf[key]
            p -= lr * scaled

    return update
