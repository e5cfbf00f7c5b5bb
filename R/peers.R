# Living beside other GEE packages. geepack exports a QIC() generic of its
# own, and its fits carry "gee" in their class vector, so whichever package
# is attached last owns the name QIC on the search path:
#   - our generic, given another package's fit, dispatches to QIC.gee, which
#     hands it on (NextMethod) to QIC.default below; that calls the other
#     package's QIC() so its fit gets exactly the answer it gets without us;
#   - the other package's generic, given our fit, finds our method because
#     it is registered for that generic too, when that package's namespace
#     is loaded (now, or later through a load hook). The registered method
#     answers only for our fits and passes anything else on.

# Packages whose exported QIC() generic receives fits that are not ours.
.gee_qic_peers <- "geepack"

# The QIC() generic of a loaded peer that has a method of its own for the
# object, or NULL. Our method registered with the peer does not count, so
# an object is never passed back and forth between the two generics.
peer_qic <- function(object) {
    classes <- c(setdiff(class(object), "gee"), "default")
    for (pkg in .gee_qic_peers) {
        if (!isNamespaceLoaded(pkg) || !("QIC" %in% getNamespaceExports(pkg)))
            next
        ns <- asNamespace(pkg)
        table <- get(".__S3MethodsTable__.", envir = ns, inherits = FALSE)
        methods <- paste0("QIC.", classes)
        if (any(vapply(methods, exists, logical(1L), envir = table, inherits = FALSE)) ||
            any(vapply(methods, exists, logical(1L), envir = ns, inherits = FALSE)))
            return(getExportedValue(pkg, "QIC"))
    }
    NULL
}

# Our method as registered for a peer's generic: our fits get our criteria,
# anything else continues along that generic's own dispatch.
qic_for_peer_generic <- function(object, ...) {
    if (!is_gee_fit(object))
        return(NextMethod())
    # re-issue the caller's call, so that QIC.gee labels the fits by the
    # expressions the caller wrote
    call <- match.call()
    call[[1L]] <- QIC.gee
    eval(call, parent.frame())
}

register_qic_for_peer <- function(pkg) {
    ns <- asNamespace(pkg)
    if (!exists("QIC", envir = ns, inherits = FALSE))
        return(invisible(FALSE))
    registerS3method("QIC", "gee", qic_for_peer_generic, envir = ns)
    invisible(TRUE)
}

peer_load_hook <- function(pkgname, pkgpath) register_qic_for_peer(pkgname)

.onLoad <- function(libname, pkgname) {
    for (pkg in .gee_qic_peers) {
        if (isNamespaceLoaded(pkg))
            register_qic_for_peer(pkg)
        setHook(packageEvent(pkg, "onLoad"), peer_load_hook)
    }
}

.onUnload <- function(libpath) {
    for (pkg in .gee_qic_peers) {
        event <- packageEvent(pkg, "onLoad")
        hooks <- getHook(event)
        ours <- vapply(hooks, identical, logical(1L), peer_load_hook)
        setHook(event, hooks[!ours], action = "replace")
    }
}
