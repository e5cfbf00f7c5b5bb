"""Fits statsmodels' GEE models to the data sets that
tools/make-statsmodels-fixtures.R writes, and records every fit as a CSV in
long form next to the data:

    section,row,col,value

section "setting" (row: name, value: text), "params" (row: statsmodels'
name, in statsmodels' order), "cov_robust" and "cov_naive" (row and col:
names), "dep_params" (row: index or label), "scale", "n_iter", and for the
user-defined pattern "pattern" (row and col: waves). Numbers are repr() of
the double, which reads back exactly.

Run through the R script (it makes the data first):
    Rscript tools/make-statsmodels-fixtures.R
or, when the data sets are there, directly:
    /usr/bin/python3 tools/statsmodels-fixtures.py tests/testthat/fixtures/statsmodels
"""

import csv
import os
import sys
import warnings

import numpy as np
import pandas as pd
import statsmodels
import statsmodels.api as sm
from statsmodels.genmod import cov_struct as cs

MAXITER = 500
CTOL = 1e-8
COV_TYPE = "robust"
# The fixed twins switch the dependence update off on the built model (the
# update_dep argument of the constructor does not reach OrdinalGEE and
# NominalGEE) and preset dep_params, which every iteration then uses.
FIX_HOW = ("model.update_dep = False and model.cov_struct.dep_params = the value, "
           "both set after the model was built, before fit()")


class NominalGEEJacobian(sm.NominalGEE):
    """NominalGEE with the full Jacobian of the baseline-category logit.

    statsmodels' NominalGEE (0.13.5) takes d p_j / d beta_j = p_j (1 - p_j) x
    and drops d p_j / d beta_k = -p_j p_k x (k != j), so its independence fit
    is not the multinomial maximum likelihood. Here, for one observation with
    probabilities p (J - 1 non-baseline levels) and its J - 1 expanded exog
    rows E, the derivative is (diag(p) - p p') E.
    """

    def mean_deriv(self, exog, lin_pred):
        ncut = self.ncut
        e = np.exp(np.reshape(lin_pred, (-1, ncut)))
        p = e / (1.0 + e.sum(axis=1))[:, None]
        blocks = np.reshape(exog, (-1, ncut, exog.shape[1]))
        jac = np.einsum("ij,ijk->ijk", p, blocks) - \
            np.einsum("ij,ik,ikl->ijl", p, p, blocks)
        return np.reshape(jac, exog.shape)


def read(fixdir, name):
    return pd.read_csv(os.path.join(fixdir, name + ".csv"))


def with_const(d, cols):
    x = d[cols].astype(float).copy()
    x.insert(0, "const", 1.0)
    return x


def dep_rows(dep):
    """dep_params of any structure as (label, value) rows."""
    if dep is None:
        return []
    if isinstance(dep, dict):
        return [(str(k), float(dep[k])) for k in sorted(dep)]
    arr = np.atleast_1d(np.asarray(dep, dtype=float))
    return [(str(i + 1), float(v)) for i, v in enumerate(arr)]


def run_fit(make_model, fixed=None):
    """Fits the model make_model() returns; with `fixed`, the dependence
    parameters are held at that value."""
    model = make_model()
    kw = dict(maxiter=MAXITER, ctol=CTOL, cov_type=COV_TYPE, params_niter=1,
              first_dep_update=0)
    if fixed is not None:
        model.update_dep = False
        model.cov_struct.dep_params = fixed
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = model.fit(**kw)
    return model, res, kw, [str(w.message) for w in caught]


def write_fit(fixdir, name, case, model, res, kw, caught, extra):
    names = list(model.exog_names)
    rows = []

    def setting(key, value):
        rows.append(("setting", key, "", str(value)))

    setting("data", case["data"] + ".csv")
    setting("model", type(model).__name__ if case.get("model_label") is None
            else case["model_label"])
    setting("cov_struct", type(model.cov_struct).__name__)
    setting("cov_struct_args", case.get("cov_args", ""))
    setting("family", type(model.family).__name__)
    setting("link", type(model.family.link).__name__)
    setting("response", case["response"])
    setting("exog", " ".join(case["exog"]))
    setting("groups", case["groups"])
    setting("time", case.get("time", ""))
    setting("dep_data", case.get("dep_data", ""))
    for key in ("maxiter", "ctol", "cov_type", "params_niter", "first_dep_update"):
        setting(key, repr(kw[key]))
    setting("scale_rule", case["scale_rule"])
    setting("converged", bool(res.converged))
    setting("warnings", " | ".join(caught))
    setting("statsmodels", statsmodels.__version__)
    for key, value in extra.items():
        setting(key, value)
    for n, v in zip(names, np.asarray(res.params, dtype=float)):
        rows.append(("params", n, "", repr(float(v))))
    for section, mat in (("cov_robust", res.cov_robust), ("cov_naive", res.cov_naive)):
        mat = np.asarray(mat, dtype=float)
        for i, ni in enumerate(names):
            for j, nj in enumerate(names):
                rows.append((section, ni, nj, repr(float(mat[i, j]))))
    for label, v in dep_rows(res.cov_struct.dep_params):
        rows.append(("dep_params", label, "", repr(v)))
    rows.append(("scale", "", "", repr(float(res.scale))))
    rows.append(("n_iter", "", "", repr(len(res.fit_history["params"]))))
    for section, mat in case.get("matrices", {}).items():
        for i in range(mat.shape[0]):
            for j in range(mat.shape[1]):
                rows.append((section, str(i + 1), str(j + 1), repr(int(mat[i, j]))))
    with open(os.path.join(fixdir, name + ".csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(("section", "row", "col", "value"))
        w.writerows(rows)


def max_diff(a, b):
    return float(np.max(np.abs(np.asarray(a) - np.asarray(b))))


def equivalence_pairs(d, pattern):
    """pairs[cluster][label] = (j1, j2), row indices into the whole data:
    label 0 the diagonal, otherwise pattern[wave_a, wave_b]."""
    pairs = {}
    waves = d["wave"].to_numpy()
    for g, idx in d.groupby("id", sort=True).indices.items():
        classes = {}
        for a in range(len(idx)):
            for b in range(a + 1):
                lab = 0 if a == b else int(pattern[waves[idx[a]] - 1, waves[idx[b]] - 1])
                j1, j2 = classes.setdefault(lab, ([], []))
                j1.append(int(idx[a]))
                j2.append(int(idx[b]))
        pairs[g] = {k: (np.array(v[0]), np.array(v[1])) for k, v in classes.items()}
    return pairs


def cases(fixdir):
    """Each case: data, the model maker, a fixed value for the twin (None:
    no association parameter), and descriptive settings."""
    out = []
    binary_scale = "fixed at 1 (binomial family)"
    gauss_scale = "Pearson X2 / (N - p), N rows, p params (ddof_scale = None)"

    # a. koch: y (1 < 2 < 3) ~ trt + factor(day), day 3 the reference.
    koch = read(fixdir, "koch")
    kx = ["trt", "day7", "day10", "day14"]
    for label, struct, fixed in (("indep", lambda: None, None),
                                 ("gor", lambda: cs.GlobalOddsRatio("ordinal"), 2.0)):
        out.append(dict(name="koch-" + label, data="koch", response="y", exog=kx,
                        groups="id", scale_rule=binary_scale, fixed=fixed,
                        cov_args='"ordinal"' if label == "gor" else "",
                        make=lambda s=struct: sm.OrdinalGEE(koch["y"], koch[kx], koch["id"],
                                                            cov_struct=s())))

    # b. simulated ordinal, 4 levels, unequal cluster sizes.
    ordd = read(fixdir, "ordinal")
    ox = ["trt", "x"]
    for label, struct, fixed in (("indep", lambda: None, None),
                                 ("gor", lambda: cs.GlobalOddsRatio("ordinal"), 2.0)):
        out.append(dict(name="ordinal-" + label, data="ordinal", response="y", exog=ox,
                        groups="id", scale_rule=binary_scale, fixed=fixed,
                        cov_args='"ordinal"' if label == "gor" else "",
                        make=lambda s=struct: sm.OrdinalGEE(ordd["y"], ordd[ox], ordd["id"],
                                                            cov_struct=s())))

    # c. simulated nominal, 3 levels: statsmodels' NominalGEE, and its
    # independence fit with the full Jacobian of the baseline-category
    # logits (the multinomial maximum likelihood). With the full Jacobian
    # the global odds-ratio fit does not converge: from iteration 10 on it
    # alternates between two points 0.045 apart, also with the odds ratio
    # held fixed, so it is not recorded. Held at 1.5 or 2, statsmodels'
    # nominal fit fails (the working covariance has no Cholesky factor) and
    # at 1.3 it does not converge; 1.1 is the fixed value.
    nom = read(fixdir, "nominal")
    nx = ["const", "trt", "x"]
    nX = with_const(nom, ["trt", "x"])
    for label, struct, fixed in (("indep", lambda: None, None),
                                 ("gor", lambda: cs.GlobalOddsRatio("nominal"), 1.1)):
        out.append(dict(name="nominal-" + label, data="nominal", response="y", exog=nx,
                        groups="id", scale_rule=binary_scale, fixed=fixed,
                        cov_args='"nominal"' if label == "gor" else "",
                        make=lambda s=struct: sm.NominalGEE(nom["y"], nX, nom["id"],
                                                            cov_struct=s())))
    out.append(dict(name="nominal-jacobian-indep", data="nominal", response="y", exog=nx,
                    groups="id", scale_rule=binary_scale, fixed=None,
                    model_label="NominalGEE with the full multinomial-logit Jacobian "
                                "as mean_deriv (subclass NominalGEEJacobian)",
                    make=lambda: NominalGEEJacobian(nom["y"], nX, nom["id"])))

    # d. gaussian with irregular times.
    art = read(fixdir, "ar_times")
    ax = ["const", "trt", "x", "time"]
    aX = with_const(art, ["trt", "x", "time"])
    for label, struct, fixed, args in (
            ("ar1", lambda: cs.Autoregressive(grid=False), 0.5, "grid = False"),
            ("exch", lambda: cs.Exchangeable(), 0.3, ""),
            ("indep", lambda: cs.Independence(), None, "")):
        out.append(dict(name="ar_times-" + label, data="ar_times", response="y", exog=ax,
                        groups="id", time="time", scale_rule=gauss_scale, fixed=fixed,
                        cov_args=args,
                        make=lambda s=struct: sm.GEE(art["y"], aX, art["id"],
                                                     time=art["time"].to_numpy(dtype=float),
                                                     family=sm.families.Gaussian(),
                                                     cov_struct=s())))

    # e. gaussian, nested groups.
    nes = read(fixdir, "nested")
    ex = ["const", "x"]
    eX = with_const(nes, ["x"])
    out.append(dict(name="nested-nested", data="nested", response="y", exog=ex,
                    groups="id", dep_data="group", scale_rule=gauss_scale,
                    fixed=None,
                    fixed_note="impossible: with update_dep = False, Nested fails at the "
                               "first iteration (AttributeError: 'Nested' object has no "
                               "attribute 'scale'); its working matrix needs values that "
                               "only its update sets",
                    make=lambda: sm.GEE(nes["y"], eX, nes["id"],
                                        dep_data=nes[["group"]].to_numpy(),
                                        family=sm.families.Gaussian(),
                                        cov_struct=cs.Nested())))

    # f. gaussian, 4 waves, a user-defined pattern through Equivalence.
    wav = read(fixdir, "waves")
    pattern = pd.read_csv(os.path.join(fixdir, "waves-pattern.csv")).to_numpy(dtype=int)
    wx = ["const", "x", "wave"]
    wX = with_const(wav, ["x", "wave"])
    out.append(dict(name="waves-equivalence", data="waves", response="y", exog=wx,
                    groups="id", scale_rule=gauss_scale,
                    cov_args="pairs: label 0 the diagonal, label pattern[wave_a, wave_b] "
                             "for a pair of distinct waves; return_cov = False",
                    matrices={"pattern": pattern},
                    fixed={0: 1.0, 1: 0.4, 2: 0.2},
                    make=lambda: sm.GEE(wav["y"], wX, wav["id"],
                                        family=sm.families.Gaussian(),
                                        cov_struct=cs.Equivalence(
                                            pairs=equivalence_pairs(wav, pattern)))))
    return out


def fixed_label(value):
    if isinstance(value, dict):
        return " ".join("%s=%r" % (k, value[k]) for k in sorted(value))
    return " ".join(repr(float(v)) for v in np.atleast_1d(value))


def main(fixdir):
    problems = []
    for case in cases(fixdir):
        model, res, kw, caught = run_fit(case["make"])
        extra = {"dep_fixed": "no"}
        if "fixed_note" in case:
            extra["dep_fixed_twin"] = case["fixed_note"]
        write_fit(fixdir, case["name"], case, model, res, kw, caught, extra)
        print("%-28s n_iter %3d  converged %s  dep %s" %
              (case["name"], len(res.fit_history["params"]), res.converged,
               dep_rows(res.cov_struct.dep_params)))
        if case["fixed"] is None:
            continue
        # Held at statsmodels' own estimate, the fit must give back the free
        # fit's coefficients: this shows that the preset value is the one used.
        free_dep = res.cov_struct.dep_params
        if isinstance(free_dep, dict):
            free_dep = dict(free_dep)
        _, check, _, _ = run_fit(case["make"], fixed=free_dep)
        d = max_diff(check.params, res.params)
        if d > 1e-6:
            problems.append("%s: fixed at its own estimate, params move by %g" %
                            (case["name"], d))
        model, res, kw, caught = run_fit(case["make"], fixed=case["fixed"])
        got = dep_rows(res.cov_struct.dep_params)
        want = dep_rows(case["fixed"])
        if got != want:
            problems.append("%s: dep_params %s after the fixed fit, not %s" %
                            (case["name"], got, want))
        write_fit(fixdir, case["name"] + "-fixed", case, model, res, kw, caught,
                  {"dep_fixed": fixed_label(case["fixed"]), "dep_fixed_how": FIX_HOW})
        print("%-28s n_iter %3d  held at %s (own-estimate check %.1e)" %
              (case["name"] + "-fixed", len(res.fit_history["params"]),
               fixed_label(case["fixed"]), d))
    if problems:
        sys.exit("\n".join(problems))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: statsmodels-fixtures.py FIXTURE_DIR")
    main(sys.argv[1])
