// "Повторить" on the offline page: try loading the page again.
document.getElementById('retry').addEventListener('click', function () {
  window.location.reload();
});
