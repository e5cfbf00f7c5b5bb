# The QIC() generic: our fits get our criteria (qic.R); any other object
# goes to the QIC() of a peer package that fits it (peers.R), when one is
# installed.

QIC <- function(object, ...) UseMethod("QIC")

QIC.default <- function(object, ...) {
    peer <- peer_qic(object)
    if (is.null(peer))
        gee_stop(sprintf("QIC() needs a fit made by gee(); got an object of class %s",
                         quote_list(class(object))))
    # the caller's call, unevaluated and in the caller's frame, so that the
    # peer labels the fits and finds their data as it would if called there
    call <- match.call()
    call[[1L]] <- peer
    eval(call, parent.frame())
}
